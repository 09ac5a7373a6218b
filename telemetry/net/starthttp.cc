/*
 * Builds the process's HTTPS client from files on disk. The CA folder becomes the trust pool, and
 * the server certificate supplies both serverDNSName and, joined with its key, the client
 * identity. InitClient runs these steps in order and stops at the first failure, except for a key
 * pair that does not form, which it reports only once telemetryClient is set. Registration later
 * depends on both globals.
 */
#include "telemetry/net/starthttp.h"

#include <memory>
#include <optional>

#include "platform/files/files.h"
#include "platform/https/client.h"
#include "platform/https/pem.h"
#include "platform/https/x509.h"
#include "platform/log/log.h"
#include "telemetry/net/globals.h"

namespace telemetry::net {
using platform::https::CertPool;

platform::Result<CertPool> LoadCACerts(const std::string& dir) {
  auto names = platform::files::ListNamesSorted(dir);
  if (!names) {
    platform::log::Printf("Error while reading directory {} {} ", dir, names.error().text());
    return platform::fail(names.error());
  }
  CertPool pool;
  for (const std::string& name : *names) {
    // Plain concatenation adds no separator, hence the rule that dir ends in "/": "/x/certs" and
    // "ca.pem" would give "/x/certsca.pem".
    std::string path = dir + name;
    auto pem = platform::files::ReadFile(path);
    // One unreadable file fails the whole load, so the caller never gets a pool that lacks it.
    if (!pem) {
      platform::log::Printf("Error while reading file {} with error {}", path, pem.error().text());
      return platform::fail(pem.error());
    }
    platform::log::Printf("Adding file {} to caCertPool in agent client ", path);
    (void)pool.AppendCertsFromPEM(*pem);
  }
  return pool;
}

namespace {

// The first PEM block, whatever its label, as a certificate.
[[nodiscard]] platform::Result<platform::https::Certificate> firstCertificate(std::string_view pem) {
  auto block = platform::https::DecodePem(pem);
  if (!block) return platform::fail(kErrNoCertPEMData);
  return platform::https::Certificate::ParseDER(block->bytes);
}

}  // namespace

platform::Result<ServerCert> ReadServerCert(const std::string& certFile) {
  auto certPEM = platform::files::ReadFile(certFile);
  if (!certPEM) {
    platform::log::Printf("Error while reading servercert file, err : {}", certPEM.error().text());
    return platform::fail(certPEM.error());
  }
  auto cert = firstCertificate(*certPEM);
  if (!cert) {
    platform::log::Printf("Error while parsing client cert {}\n", cert.error().text());
    return platform::fail(cert.error());
  }
  return ServerCert{std::move(*certPEM), std::move(*cert)};
}

platform::Status InitClient(const ClientPaths& paths) {
  // Start-up calls this first, while the process still has one thread.
  if (auto init = platform::https::GlobalInit(); !init) return platform::fail(init.error());
  auto roots = LoadCACerts(paths.caDir);
  if (!roots) return platform::fail(roots.error());

  auto server = ReadServerCert(paths.certFile);
  if (!server) return platform::fail(server.error());
  // Set before the key file is read: if that read fails, the name is already in place while
  // telemetryClient is left as it was.
  serverDNSName = server->cert.SubjectCommonName();
  platform::log::Printf("yavServerDNS {}\n", serverDNSName);

  auto keyPEM = platform::files::ReadFile(paths.keyFile);
  if (!keyPEM) {
    platform::log::Printf("Error while reading serverkey file, err : {}", keyPEM.error().text());
    return platform::fail(keyPEM.error());
  }
  // A pair that does not form is reported only after the client exists, so registration can
  // still be tried without a client certificate.
  auto pair = platform::https::KeyPair::FromPEM(server->pem, *keyPEM);
  std::optional<platform::https::KeyPair> identity;
  if (pair) identity = std::move(*pair);

  telemetryClient = std::make_shared<platform::https::Client>(
      platform::https::ClientOptions{std::move(*roots), std::move(identity)});
  platform::log::Printf("yav server dns name from cert is {}\n", serverDNSName);

  // Only the success value was moved out of pair, so a failed pair still holds its error here.
  if (!pair) return platform::fail(pair.error());
  return {};
}

}  // namespace telemetry::net
