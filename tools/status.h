#pragma once
// `telemetry-agentctl status`: what a running agent is doing, from what already exists (its
// debug page, its files and its log); it calls no RPC method and changes nothing.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace agentctl {

// host and port of the agent's RPC service. Returns 0 when the agent answers, 3 when not.
[[nodiscard]] int RunStatus(const std::string& host, uint16_t port);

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

}  // namespace agentctl
