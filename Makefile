# One-command entry points. Everything installs what it needs first.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# The build folders share one cache for the tests' Go programs (see TA_GOCACHE in CMakeLists.txt).
GO_CACHE_FLAG := -DTA_GOCACHE=$(abspath $(BUILD))/gocache
# The release build is the configuration packagers use (-O3), so `make test` sees its warnings;
# test code alone builds at -O1 there (cmake/TaHelpers.cmake).
CMAKE_COMMON := -G Ninja -DCMAKE_BUILD_TYPE=Release $(GO_CACHE_FLAG)

.PHONY: all deps configure build test test-release test-asan test-tsan test-machine demo fuzz bench package clean \
  check-release build-asan check-asan build-tsan check-tsan machine-root check-machine packages-for-tests

all: build

deps:
	@bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD)/release $(CMAKE_COMMON) $(WERROR_FLAG)

build: configure
	ninja -C $(BUILD)/release -j $(JOBS)

# Release build runs every test, end-to-end ones included; the sanitizer builds run the in-process ones.
# Warnings are errors here, where the compiler is known; other targets keep the build folder's choice.
# scripts/run-tests runs the steps below, compiling the sanitizer builds while the release tests run,
# and prints how long each step and the whole took.
test:
	@bash scripts/run-tests "$(MAKE)" "$(BUILD)"
test test-release test-asan test-tsan build-asan build-tsan: WERROR_FLAG := -DTA_WERROR=ON

test-release: build
	$(check_release)
check-release:
	$(check_release)
# The machine test has a step of its own (see test-machine).
define check_release
ctest --test-dir $(BUILD)/release --output-on-failure -j $(JOBS) -LE machine
endef

# The package under a real systemd: a Debian 12 root (made once, kept in $(BUILD)/release/machine)
# booted by systemd-nspawn. It takes about five minutes, most of them waiting for the unit's
# restart pause, so `make test` runs it beside the other steps.
test-machine: build
	$(check_machine)
check-machine:
	$(check_machine)
machine-root: deps
	bash packaging/tests/machine_root.sh $(BUILD)/release/machine/root
# The packages the package tests and the machine test install, where their CMake fixture
# (packaging_deb_build) builds them; that fixture then finds them made.
packages-for-tests: deps
	bash packaging/tests/build_deb.sh $(CURDIR) $(BUILD)/release/packaging/tests/deb
define check_machine
ctest --test-dir $(BUILD)/release --output-on-failure -L machine
endef

# Sanitizer builds compile only the tests they run (the test names are their targets), without
# optimisation or debug info: on a 2-core machine their compile time is what `make test` waits
# for, while their tests take seconds either way.
SAN_CMAKE := -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O0 -g0" -DTA_E2E=OFF $(GO_CACHE_FLAG)
tests_labelled = $$(ctest --test-dir $(1) -N -L $(2) | sed -n 's/^ *Test *\#[0-9]*: //p')

test-asan: deps
	$(build_asan)
	$(check_asan)
build-asan:
	$(build_asan)
check-asan:
	$(check_asan)
define build_asan
cmake -S . -B $(BUILD)/asan $(SAN_CMAKE) $(WERROR_FLAG) -DTA_SANITIZE=address
ninja -C $(BUILD)/asan -j $(JOBS) $(call tests_labelled,$(BUILD)/asan,unit)
endef
define check_asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir $(BUILD)/asan --output-on-failure -L unit -j $(JOBS)
endef

test-tsan: deps
	$(build_tsan)
	$(check_tsan)
build-tsan:
	$(build_tsan)
check-tsan:
	$(check_tsan)
define build_tsan
cmake -S . -B $(BUILD)/tsan $(SAN_CMAKE) $(WERROR_FLAG) -DTA_SANITIZE=thread
ninja -C $(BUILD)/tsan -j $(JOBS) $(call tests_labelled,$(BUILD)/tsan,threaded)
endef
define check_tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
  ctest --test-dir $(BUILD)/tsan --output-on-failure -L threaded -j $(JOBS)
endef

# Builds only what the demo runs: the daemon, the client, and the directory and server fixtures.
demo: configure
	bash scripts/demo $(BUILD)/release

fuzz: deps
	cmake -S . -B $(BUILD)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DTA_FUZZ=ON -DTA_TESTS=OFF -DTA_WERROR=OFF
	ninja -C $(BUILD)/fuzz -j $(JOBS) fuzz_all
	bash scripts/run-fuzzers $(BUILD)/fuzz $(FUZZ_SECONDS)

bench: build
	ninja -C $(BUILD)/release bench_collect bench_rpc
	$(BUILD)/release/bench/bench_collect
	$(BUILD)/release/bench/bench_rpc

# dpkg-buildpackage on a copy of the tree; installs only the package's Build-Depends.
package:
	bash scripts/build-package $(BUILD)/package

clean:
	rm -rf $(BUILD)
