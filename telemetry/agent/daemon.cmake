add_library(telemetry_agent_daemon startup.cc handlers.cc)
target_link_libraries(telemetry_agent_daemon PUBLIC telemetry_agent_conf telemetry_agent_globals platform_log
  PRIVATE platform_files platform_process)

ta_test(NAME telemetry_startup_test SOURCES tests/startup_test.cc tests/handlers_test.cc
  LIBS telemetry_agent_daemon test_support LABELS unit threaded)
