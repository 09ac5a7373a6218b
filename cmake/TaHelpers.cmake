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
