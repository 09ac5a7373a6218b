#pragma once
// The agent's RPC service "Handler" and its listener. Served by the daemon telemetry-agent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "telemetry/rpc/handler.h"
#include "telemetry/rpc/records.h"

namespace platform::netrpc {
class Server;
}

namespace telemetry::agent {

class Callers;

inline constexpr uint16_t kRPCPort = 65302;
inline constexpr const char* kServiceName = "Handler";

// Log lines of the service.
inline constexpr const char* kRegisterFailedLog = "Unable to register handle to rpc server, err : {}";
inline constexpr const char* kOpenPortFailedLog = "not abole to open port : {}";
inline constexpr const char* kStartingLog = "Starting RPC server in port no {}";
// Once at start-up when the kernel's socket diagnostics do not answer for the listening socket:
// why, then what is lost, with kNoDiagnosticsListed or kNoDiagnosticsUnlisted (the callers file).
inline constexpr const char* kNoDiagnosticsLog =
    "rpc: the kernel's socket diagnostics do not answer ({}): a reply counts as delivered, and its spool files are "
    "removed, once the caller's kernel has acknowledged it, read or not; {}";
inline constexpr const char* kNoDiagnosticsListed =
    "the callers list {} refuses every caller, root included, since no caller's user can be told";
inline constexpr const char* kNoDiagnosticsUnlisted = "a callers list in {} would refuse every caller, root included";

// The daemon's debug page says on a line of its own whether the diagnostics answered:
// "socket diagnostics: available", or "socket diagnostics: unavailable: WHY".
inline constexpr std::string_view kDiagnosticsNote = "socket diagnostics: ";
inline constexpr std::string_view kDiagnosticsAvailable = "available";
inline constexpr std::string_view kDiagnosticsUnavailable = "unavailable: ";

struct RPCServerOptions {
  uint16_t port = kRPCPort;
  // Loopback only: callers are told apart by the owner of their socket on this host, so the
  // interface must not reach the network.
  std::vector<std::string> addresses = {"127.0.0.1", "::1"};
  std::chrono::milliseconds retry_pause = std::chrono::seconds(5);
  // Ends serving (tests); the daemon serves until the process ends.
  std::stop_token stop{};
  // Called once listening, before serving (tests learn the port from it).
  std::function<void(platform::netrpc::Server&)> on_listening{};
  // Who may call, asked once per connection; null: every caller is served. Must outlive serving.
  Callers* callers = nullptr;
};

// Registers the service with every method of kMethods, each answered by handler's body for it,
// listens on every address of options.addresses that the host has
// (retrying every retry_pause after one logged failure, while any of them is taken) and serves.
// Blocks until stop is requested; returns at once if registration fails.
void setUpRPCServer(const Handler& handler, const RPCServerOptions& options = {});

}  // namespace telemetry::agent
