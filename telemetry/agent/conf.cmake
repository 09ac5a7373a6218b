add_library(telemetry_agent_conf conf.cc)
target_link_libraries(telemetry_agent_conf PUBLIC telemetry_agent_records platform_error platform_random
  PRIVATE platform_files platform_json platform_log)

ta_test(NAME telemetry_conf_test SOURCES tests/conf_test.cc
  LIBS telemetry_agent_conf platform_files test_support LABELS unit threaded)
