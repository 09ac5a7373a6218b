/*
 * Defines the daemon's process-wide values, all empty until set.
 */
#include "telemetry/agent/globals.h"

namespace telemetry::agent {

std::string serverGUID;
std::string telemetryServerAddr;
AgentPort agentPort;

}  // namespace telemetry::agent
