#pragma once
// Process-wide values of the helper telemetry-agent-net. Each run of the helper does one step:
// client set-up fills serverDNSName and telemetryClient, and a registration reads them along with
// the serverGUID the daemon hands it.

#include <memory>
#include <string>

namespace platform::https {
class Client;
}

namespace telemetry::net {

extern std::string serverDNSName;
extern std::shared_ptr<platform::https::Client> telemetryClient;
extern std::string serverGUID;

}  // namespace telemetry::net
