#pragma once
// The agent's HTTPS client and TLS identity, built once at start-up.

#include <string>

#include "platform/error/error.h"

namespace telemetry::agent {

inline constexpr const char* kCACertDir = "/etc/opt/ostrel/certs/";
inline constexpr const char* kServerCertFile = "/etc/ssl/servercerts/servercert.pem";
inline constexpr const char* kServerKeyFile = "/etc/ssl/servercerts/serverkey.pem";

struct ClientPaths {
  std::string caDir = kCACertDir;  // ends in "/"
  std::string certFile = kServerCertFile;
  std::string keyFile = kServerKeyFile;
};

// Error text when the server certificate file holds no PEM block.
inline constexpr const char* kErrNoCertPEMData = "failed to find any PEM data in servercert file";

// Trusts the CA folder's certificates only, takes serverDNSName from the server certificate and
// presents that certificate and its key as the client identity; sets serverDNSName and
// telemetryClient. A key pair that does not form still leaves a client, without identity, and
// its error is returned after the client is built.
[[nodiscard]] platform::Status InitClient(const ClientPaths& paths = {});

}  // namespace telemetry::agent
