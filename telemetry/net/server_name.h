#pragma once
// The server's name as registration sends it, read anew from the directory configuration file.
// Runs in the helper telemetry-agent-net.

#include <string>

namespace telemetry::net {

inline constexpr const char* kVtqConfPath = "/etc/opt/ostrel/Arvelo/conf/vtq.conf";

// The text between the first and second "=" of the first line that contains "server-name" and an
// "=". Never fails: an unreadable file is logged and gives an empty name.
[[nodiscard]] std::string GetServerName(const std::string& path = kVtqConfPath);

}  // namespace telemetry::net
