# Telemetry collection (included by telemetry/agent/CMakeLists.txt).
add_library(telemetry_agent_collect ${CMAKE_CURRENT_LIST_DIR}/collect.cc ${CMAKE_CURRENT_LIST_DIR}/claims.cc)
target_link_libraries(telemetry_agent_collect
  PUBLIC telemetry_agent_records platform_clock platform_error platform_files
  PUBLIC platform_log PRIVATE platform_json fmt::fmt)

ta_test(NAME telemetry_agent_collect_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/collect_test.cc
  LIBS telemetry_agent_collect platform_files platform_log
  LABELS unit threaded)
