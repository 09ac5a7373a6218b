#include "telemetry/agent/globals.h"

namespace telemetry::agent {

std::string serverDNSName;
std::shared_ptr<platform::https::Client> telemetryClient;
std::string serverGUID;
std::string telemetryServerAddr;
AgentPort agentPort;

}  // namespace telemetry::agent
