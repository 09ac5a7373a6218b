# The list of local users allowed on the RPC port (included by telemetry/agent/CMakeLists.txt).
add_library(telemetry_agent_callers ${CMAKE_CURRENT_LIST_DIR}/callers.cc)
target_include_directories(telemetry_agent_callers PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(telemetry_agent_callers PUBLIC platform_error platform_files
  PRIVATE platform_users platform_log fmt::fmt)

ta_test(NAME telemetry_agent_callers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/callers_test.cc
  LIBS telemetry_agent_callers platform_log test_support
  LABELS unit threaded)
