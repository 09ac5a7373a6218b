#include "telemetry/kesk/kesk.h"

#include <fmt/format.h>

#include "platform/log/log.h"

namespace telemetry::kesk {

std::string DirectoryAddress(const std::string& serverName) {
  if (serverName.find(':') != std::string::npos) return serverName;
  return fmt::format("{}:{}", serverName, kDirectoryPort);
}

platform::Result<platform::ldap::Conn> GetLDAPConn(const std::string& serverName, const std::string& userName,
                                                   const std::string& password,
                                                   const platform::ldap::DialOptions& options) {
  if (userName.empty() || password.empty()) return platform::fail(std::string(kIncompleteCredsError));

  auto conn = platform::ldap::Conn::Dial(DirectoryAddress(serverName), options);
  if (!conn) {
    platform::log::Printf("Failed to contact the specified server :{}", conn.error().text());
    return platform::fail(conn.error());
  }
  // On the failures below the connection closes as it goes out of scope; no bind follows a
  // failed StartTLS, so the password never travels in the clear.
  if (auto tls = conn->StartTLS(); !tls) return platform::fail(tls.error());
  if (auto bind = conn->Bind(userName, password); !bind) {
    platform::log::Printf("Bind failed for user: {}, err: {}", userName, bind.error().text());
    return platform::fail(bind.error());
  }
  platform::log::Print("ldap admin bind succeeded");
  return conn;
}

}  // namespace telemetry::kesk
