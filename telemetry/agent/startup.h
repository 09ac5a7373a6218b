#pragma once
// The start-up sequence of the daemon telemetry-agent, with the network steps as seams so in-process tests can
// drive it with their own clock and peers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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

// The lines that end a start-up, one way or the other; `telemetry-agentctl status` looks for the
// last of them in the log.
inline constexpr std::string_view kStartedLine = "Agent started Successfully";
inline constexpr std::string_view kShutdownLine = "Shutting down Telemetry agent";
inline constexpr std::string_view kConfReadFailedPrefix = "Error in reading Server GUID from conf file, err : ";
inline constexpr std::string_view kGuidFailedLine = "Error in setting the GUID, exiting...";
inline constexpr std::string_view kGiveUpLine = "Unable to fetch Telemetry configuration, Giving up!!! Shutting down....";
inline constexpr std::string_view kRegisterFailedLine = "Cannot register to telemetry server. Exiting.";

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
