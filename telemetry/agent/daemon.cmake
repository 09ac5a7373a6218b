add_library(telemetry_agent_daemon startup.cc handlers.cc)
target_link_libraries(telemetry_agent_daemon PUBLIC telemetry_agent_conf telemetry_agent_globals platform_log
  PRIVATE platform_files platform_process platform_memory)

ta_test(NAME telemetry_startup_test SOURCES tests/startup_test.cc tests/handlers_test.cc
  LIBS telemetry_agent_daemon test_support LABELS unit threaded)

add_library(telemetry_agent_service service.cc)
target_link_libraries(telemetry_agent_service PUBLIC telemetry_agent_rpc telemetry_agent_daemon
  PRIVATE telemetry_agent_collect telemetry_agent_globals)

# The daemon side of the network steps; it must not bring in the TLS or directory libraries.
add_library(telemetry_agent_netstep netstep.cc)
target_link_libraries(telemetry_agent_netstep PUBLIC platform_error
  PRIVATE telemetry_agent_globals platform_log platform_process)

add_executable(telemetry-agent main.cc)
target_link_libraries(telemetry-agent PRIVATE telemetry_agent_service telemetry_agent_daemon telemetry_agent_netstep
  telemetry_agent_collect platform_process platform_log platform_memory)
target_compile_definitions(telemetry-agent PRIVATE TA_VERSION="${PROJECT_VERSION}"
  TA_NET_STEP_RELPATH="${TA_NET_STEP_RELPATH}")

add_executable(telemetry-agent-net netstep_main.cc)
target_link_libraries(telemetry-agent-net PRIVATE telemetry_agent_netstep telemetry_agent_client telemetry_kesk
  telemetry_agent_globals platform_process platform_log)
set_target_properties(telemetry-agent-net PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/${TA_NET_STEP_RELPATH}")

ta_test(NAME telemetry_agent_netstep_test SOURCES tests/netstep_test.cc
  LIBS telemetry_agent_netstep telemetry_agent_globals platform_process platform_log test_support LABELS unit)
if(TARGET telemetry_agent_netstep_test)
  target_compile_definitions(telemetry_agent_netstep_test PRIVATE TA_NET_STEP_HELPER="$<TARGET_FILE:telemetry-agent-net>")
  add_dependencies(telemetry_agent_netstep_test telemetry-agent-net)
endif()
