# RPC service and reply codecs (included by telemetry/agent/CMakeLists.txt).
add_library(telemetry_agent_rpc_codec ${CMAKE_CURRENT_LIST_DIR}/rpc_codec.cc)
target_link_libraries(telemetry_agent_rpc_codec PUBLIC telemetry_agent_records platform_gob)

add_library(telemetry_agent_rpc ${CMAKE_CURRENT_LIST_DIR}/rpc_service.cc)
target_link_libraries(telemetry_agent_rpc
  PUBLIC telemetry_agent_records platform_error telemetry_agent_callers
  PRIVATE telemetry_agent_rpc_codec platform_netrpc platform_log fmt::fmt)

ta_test(NAME telemetry_agent_rpc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/rpc_service_test.cc
  LIBS telemetry_agent_rpc telemetry_agent_rpc_codec platform_netrpc platform_log
  LABELS unit threaded)

# Go's own client against the service; the test builds it with the system's Go.
ta_test(NAME telemetry_agent_rpc_interop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/rpc_interop_test.cc
  LIBS telemetry_agent_rpc platform_netrpc test_support
  LABELS unit)

# The listener reaches loopback only; checked inside a private network namespace (needs root).
if(TA_E2E)
  ta_test(NAME telemetry_agent_rpc_loopback_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/rpc_loopback_test.cc
    LIBS telemetry_agent_rpc telemetry_agent_rpc_codec platform_netrpc
    LABELS e2e)
endif()
