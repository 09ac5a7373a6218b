#pragma once
// Registration of the agent with its telemetry server. Runs in the helper telemetry-agent-net.

#include <chrono>
#include <functional>
#include <string>

#include "platform/error/error.h"
#include "telemetry/net/errors.h"
#include "telemetry/net/register_policy.h"
#include "telemetry/net/server_name.h"

namespace telemetry::net {

inline constexpr const char* kRegisterPath = "/api/v1/telemetry/register";

struct RegisterOptions {
  std::string vtqConfPath = kVtqConfPath;
  // The pause before retrying a 503 or 504; tests record it instead of sleeping.
  std::function<void(std::chrono::milliseconds)> pause;  // empty: sleep
};

// Errc::NoClient (errors.h) is the kind when telemetryClient does not exist yet.
inline constexpr const char* kErrNoClientText = "telemetry client is not initialised";

// Announces name, host (serverDNSName ":" port) and serverGUID to https://addr/api/v1/telemetry/register
// and returns the server's "opt-in" answer (possibly empty). Logs its own outcome line.
[[nodiscard]] platform::Result<std::string> RegisterWithTelemetryServer(const std::string& addr,
                                                                        const std::string& port,
                                                                        const RegisterOptions& options = {});

}  // namespace telemetry::net
