#pragma once
// The start-up sequence of the daemon, with the network steps as seams so in-process tests can
// drive it with their own clock and peers.

#include <chrono>
#include <functional>
#include <string>

#include "platform/error/error.h"
#include "telemetry/agent/conf.h"

namespace telemetry::agent {

inline constexpr const char* kLogFilePath = "/var/opt/ostrel/log/telemetry/agent.log";
inline constexpr const char* kDefaultAgentPort = "8000";
inline constexpr const char* kOptInWithoutServer = "no";
inline constexpr int kDiscoveryAttempts = 2;
inline constexpr std::chrono::seconds kFirstDiscoveryPause{120};
inline constexpr int kExitLocalFailure = 1;
inline constexpr int kExitNetworkFailure = 32;

struct StartupHooks {
  std::function<void()> initClient;
  // The telemetry server's address, or an error (see IsAttributeNotFound).
  std::function<platform::Result<std::string>()> discover;
  std::function<bool(const platform::Error&)> isAttributeNotFound;
  // The server's opt-in answer, or an error.
  std::function<platform::Result<std::string>(const std::string& addr, const std::string& port)> registerAgent;
  // Starts the RPC service on a thread of its own and returns at once.
  std::function<void()> startRpc;
  std::function<void(std::chrono::seconds)> sleep;
};

struct StartupPaths {
  std::string logFile = kLogFilePath;
  std::string telemetryConf = kTelemetryConfPath;
  std::string agentPortFile = kAgentPortFilePath;
};

// Runs start-up up to the point where the agent serves. Returns 0 when it does, else the exit
// status to end the process with at once (its lines are already logged).
[[nodiscard]] int RunStartup(const StartupHooks& hooks, const StartupPaths& paths = {});

// Blocks until SIGINT or SIGTERM, then logs the shutdown line.
void waitForSignal();

}  // namespace telemetry::agent
