#!/usr/bin/env bash
# A crash that a fuzzer finds must be reported with the failing function and its file:line.
# Builds a target that crashes on a marker input, puts that input in its corpus and runs it
# through scripts/run-fuzzers, environment and all, as `make fuzz` does.
set -euo pipefail
clangxx=${1:?clang++ 19} src=${2:?source tree}
here="$src/tests/fuzz-report"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "fuzz_report_test: $*" >&2; echo "--- report:" >&2; cat "$work/report" >&2; exit 1; }

# The fuzz build's flags (RelWithDebInfo), so inlining and debug info are as there.
"$clangxx" -std=c++23 -O2 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  "$here/crash_on_marker.cc" -o "$work/fuzz_crash_on_marker"
mkdir -p "$work/corpus/fuzz_crash_on_marker"
printf 'MARKER' >"$work/corpus/fuzz_crash_on_marker/marker"

# Only what run-fuzzers itself sets counts, not the caller's sanitizer settings.
if env -u ASAN_OPTIONS -u UBSAN_OPTIONS -u ASAN_SYMBOLIZER_PATH -u UBSAN_SYMBOLIZER_PATH \
    bash "$src/scripts/run-fuzzers" "$work" 30 >"$work/report" 2>&1; then
  fail "run-fuzzers passed a target that crashes on its corpus"
fi

line=$(grep -n 'bytes\[size\]' "$here/crash_on_marker.cc" | cut -d: -f1)
grep -q 'ERROR: AddressSanitizer: heap-buffer-overflow' "$work/report" || fail "no ASan report"
grep -q 'external symbolizer' "$work/report" && fail "the symbolizer did not run"
grep -Eq "#0 .* in read_past_marker\(.*\) .*/crash_on_marker\.cc:$line:" "$work/report" ||
  fail "the top frame does not name read_past_marker at crash_on_marker.cc:$line"
ls "$work/crashes/fuzz_crash_on_marker"/crash-* >/dev/null 2>&1 || fail "the crashing input was not kept"
echo "fuzz_report_test: the report names read_past_marker at crash_on_marker.cc:$line"
