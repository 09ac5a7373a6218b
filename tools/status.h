#pragma once
// `telemetry-agentctl status`: what a running agent is doing, from what already exists (its
// debug page, its files and its log); it calls no RPC method and changes nothing.

#include <string>

namespace agentctl {

// host and port of the agent's RPC service. Returns 0 when the agent answers, 3 when not.
[[nodiscard]] int RunStatus(const std::string& host, uint16_t port);

// The outcome of the last start-up in a log file's text: "started at T", "exited with status N
// at T: LINE", "stopped at T" or "starting since T". Empty when the log shows no start-up.
[[nodiscard]] std::string LastStartup(const std::string& log_text);

}  // namespace agentctl
