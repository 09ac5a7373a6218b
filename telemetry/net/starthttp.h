#pragma once
// The agent's HTTPS client and TLS identity, built by the helper telemetry-agent-net.

#include <string>

#include "platform/error/error.h"
#include "platform/https/x509.h"

namespace telemetry::net {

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

// The steps of InitClient that read the site's files, each logging its failure as InitClient
// does; telemetry-agentctl check runs them to see what the agent will see.
// Every certificate of the CA folder (caDir ends in "/"), files in ascending name order.
[[nodiscard]] platform::Result<platform::https::CertPool> LoadCACerts(const std::string& caDir);
// The server certificate file's bytes (the chain of the key pair) and its first PEM block,
// whatever its label, as the certificate.
struct ServerCert {
  std::string pem;
  platform::https::Certificate cert;
};
[[nodiscard]] platform::Result<ServerCert> ReadServerCert(const std::string& certFile);

}  // namespace telemetry::net
