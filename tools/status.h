#pragma once
// `telemetry-agentctl status`: what a running agent is doing, from what already exists (its
// debug page, its files and its log); it calls no RPC method and changes nothing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "tools/report.h"

namespace agentctl {

// How status prints its lines: for a person, one JSON object per line, or node_exporter's
// textfile format (the same figures as metrics).
enum class StatusFormat { Text, Json, Prometheus };

// host and port of the agent's RPC service. Returns 0 when the agent answers, 3 when not.
[[nodiscard]] int RunStatus(const std::string& host, uint16_t port, StatusFormat format);

// "HOST:PORT", with brackets around an IPv6 host.
[[nodiscard]] std::string ShowAddress(const std::string& host, uint16_t port);

// The agent's RPC debug page over plain HTTP; an error when nothing answers it with status 200.
// Fails with kind Errc::NobodyListens when the connection is refused.
enum class Errc { NobodyListens };
inline constexpr std::string_view kErrcNames[] = {"NobodyListens"};
inline constexpr platform::ErrorDomain kErrorDomain{"agentctl", kErrcNames};
constexpr const platform::ErrorDomain& ErrorDomainOf(Errc) { return kErrorDomain; }
[[nodiscard]] platform::Result<std::string> FetchDebugPage(const std::string& host, uint16_t port);
// True when the page is the agent's: it lists the service Handler.
[[nodiscard]] bool IsAgentPage(const std::string& page);

// The outcome of the last start-up in a log file's text: "started at T", "exited with status N
// at T: LINE", "stopped at T" or "starting since T". Empty when the log shows no start-up.
[[nodiscard]] std::string LastStartup(const std::string& log_text);

// A time as the log writes it ("2026/12/01 10:00:01", local) in RFC 3339 with the offset the
// local time zone has then ("2026-12-01T10:00:01+01:00"); nullopt for a text that is no such time.
[[nodiscard]] std::optional<std::string> LogTimeRfc3339(std::string_view log_time);

// Where status looks: the agent's own paths, or a test's.
struct StatusPaths {
  std::string telemetry_conf;
  std::string port_file;
  std::string spool_dir;    // with a trailing "/"
  std::string claim_dir;    // with a trailing "/"
  std::string log_file;
  std::string callers;
};
[[nodiscard]] StatusPaths AgentPaths();

// status's lines. `page` is the agent's debug page, or why there is none.
[[nodiscard]] Finding AgentFinding(const std::string& address, const platform::Result<std::string>& page);
[[nodiscard]] Finding ConfFinding(const StatusPaths& paths);
[[nodiscard]] Finding PortFinding(const StatusPaths& paths);
[[nodiscard]] Finding BacklogFinding(const StatusPaths& paths, std::chrono::system_clock::time_point now);
[[nodiscard]] Finding StartupFinding(const StatusPaths& paths);
[[nodiscard]] Finding RefusedFinding(const platform::Result<std::string>& page, const StatusPaths& paths);
[[nodiscard]] Finding DiagnosticsFinding(const platform::Result<std::string>& page, const StatusPaths& paths);

}  // namespace agentctl
