#pragma once
// The directory connection of one discovery run, in the helper telemetry-agent-net.

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/ldap/conn.h"

namespace telemetry::kesk {

inline constexpr int kDirectoryPort = 389;
inline constexpr std::string_view kIncompleteCredsError = "Incomplete ldap creds provided";

// The address dialled for a server name: unchanged when it holds a ":", else name:389.
[[nodiscard]] std::string DirectoryAddress(const std::string& serverName);

// Dials the directory at the server's name, starts TLS (certificate verified against the system
// trust store and the host name) and binds as userName. Logs the outcome; never logs the password.
[[nodiscard]] platform::Result<platform::ldap::Conn> GetLDAPConn(const std::string& serverName,
                                                                 const std::string& userName,
                                                                 const std::string& password,
                                                                 const platform::ldap::DialOptions& options = {});

}  // namespace telemetry::kesk
