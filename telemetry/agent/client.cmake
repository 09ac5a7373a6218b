# Client setup, registration and the server name (included by CMakeLists.txt).
add_library(telemetry_agent_server_name server_name.cc)
target_link_libraries(telemetry_agent_server_name PUBLIC platform_error PRIVATE platform_files platform_log)

add_library(telemetry_agent_client starthttp.cc register.cc)
target_link_libraries(telemetry_agent_client
  PUBLIC platform_error platform_https telemetry_agent_globals telemetry_agent_server_name
  PRIVATE platform_files platform_log telemetry_model fmt::fmt)

ta_test(NAME telemetry_agent_server_name_test SOURCES tests/server_name_test.cc
        LIBS telemetry_agent_server_name platform_log)
ta_test(NAME telemetry_agent_starthttp_test SOURCES tests/starthttp_test.cc
        LIBS telemetry_agent_client platform_https platform_log ta_https_fixture)
ta_test(NAME telemetry_agent_register_test SOURCES tests/register_test.cc
        LIBS telemetry_agent_client platform_https platform_log ta_https_fixture)
