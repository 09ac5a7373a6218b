# Test code is built with light optimisation in a release build: at -O3 the test files took two
# thirds of its compile time, and no test measures speed (the benchmarks do, and keep -O3). The
# code under test is the same objects the programs link, built as packagers build them.
function(ta_test_code_flags target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
endfunction()
# Every test file parses GoogleTest and much of the standard library, about half of its compile
# time at -O0; they share one precompiled header (ta_test_pch, tests/support), built with the
# same flags.
function(ta_test_code target)
  ta_test_code_flags(${target})
  if(TARGET ta_test_pch)
    target_precompile_headers(${target} REUSE_FROM ta_test_pch)
  endif()
endfunction()

# ta_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>])
# One GoogleTest executable, registered with CTest as one test.
# Labels: "unit" (fast, in-process; run under ASan+UBSan), "threaded" (also run under TSan),
# "e2e" (needs namespaces and real peers; release build only).
function(ta_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT TA_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  ta_test_code(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TA_SOURCE_DIR=${PROJECT_SOURCE_DIR};TA_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# ta_fuzz(NAME <name> SOURCES <files...> LIBS <targets...>): a libFuzzer target, built only with TA_FUZZ.
function(ta_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT TA_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  # The libraries are instrumented too (see TA_FUZZ in CMakeLists.txt); only the target gets the driver.
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY TA_FUZZ_TARGETS ${F_NAME})
endfunction()

# In a sanitizer build the programs' code compiles at -O0, where parsing the standard library is
# much of each file's time: every target outside the tests takes it from one precompiled header
# too. Release and package builds compile that code as before. Called once, after all targets.
function(ta_sanitizer_pch)
  if(NOT TA_SANITIZE)
    return()
  endif()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/ta_std_pch.cc CONTENT "")
  add_library(ta_std_pch OBJECT ${PROJECT_BINARY_DIR}/ta_std_pch.cc)
  target_precompile_headers(ta_std_pch PRIVATE
    <algorithm> <atomic> <chrono> <cstdint> <cstdlib> <cstring> <deque> <expected> <filesystem>
    <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread>
    <utility> <vector>)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      get_target_property(pch ${t} PRECOMPILE_HEADERS_REUSE_FROM)
      if(type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" AND NOT pch)
        target_precompile_headers(${t} REUSE_FROM ta_std_pch)
      endif()
    endforeach()
  endwhile()
endfunction()
