# Telemetry collection (included by telemetry/agent/CMakeLists.txt).
add_library(telemetry_agent_collect ${CMAKE_CURRENT_LIST_DIR}/collect.cc)
target_link_libraries(telemetry_agent_collect
  PUBLIC telemetry_agent_records platform_clock platform_error platform_files
  PRIVATE platform_json platform_log)

ta_test(NAME telemetry_agent_collect_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/collect_test.cc
  LIBS telemetry_agent_collect platform_files platform_log
  LABELS unit threaded)
