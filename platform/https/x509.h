#pragma once
// Certificates, pools of trusted roots and client key pairs, read from PEM and DER.
// The OpenSSL objects stay inside this module; callers hold these small value types.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace platform::https {

class Certificate {
 public:
  // One DER certificate, with nothing after it.
  [[nodiscard]] static Result<Certificate> ParseDER(std::string_view der);

  [[nodiscard]] const std::string& der() const;
  // The subject's common name; the last one when it names several, empty when none.
  [[nodiscard]] std::string SubjectCommonName() const;
  // The subject as one line, "CN=x,O=y" (RFC 2253 order and escaping).
  [[nodiscard]] std::string Subject() const;
  // The end of the validity period.
  [[nodiscard]] std::chrono::system_clock::time_point NotAfter() const;

  struct Impl;
  [[nodiscard]] const Impl& impl() const { return *impl_; }

 private:
  explicit Certificate(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Trusted roots: each certificate once, in the order first added.
class CertPool {
 public:
  // False when an equal certificate is already there.
  bool Add(const Certificate& cert);
  // Adds every "CERTIFICATE" block without headers that parses; everything else is skipped.
  // True when at least one certificate was found (added now or already there).
  bool AppendCertsFromPEM(std::string_view pem);

  [[nodiscard]] const std::vector<Certificate>& certs() const { return certs_; }
  [[nodiscard]] size_t size() const { return certs_.size(); }

 private:
  std::vector<Certificate> certs_;
};

// A client identity: a certificate chain and the private key of its first certificate.
class KeyPair {
 public:
  // chain_pem: every "CERTIFICATE" block in order, other blocks skipped. key_pem: the first block
  // whose label is "PRIVATE KEY" or ends in " PRIVATE KEY", read as PKCS #1, PKCS #8 or SEC 1.
  [[nodiscard]] static Result<KeyPair> FromPEM(std::string_view chain_pem, std::string_view key_pem);

  [[nodiscard]] const std::vector<Certificate>& chain() const;

  struct Impl;
  [[nodiscard]] const Impl& impl() const { return *impl_; }

 private:
  explicit KeyPair(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Error texts of this module, for callers and tests that point at them.
inline constexpr std::string_view kErrNoCertPEM = "tls: failed to find any PEM data in certificate input";
inline constexpr std::string_view kErrNoKeyPEM = "tls: failed to find any PEM data in key input";
inline constexpr std::string_view kErrKeyMismatch = "tls: private key does not match public key";
inline constexpr std::string_view kErrKeyParse = "tls: failed to parse private key";
inline constexpr std::string_view kErrMalformedCert = "x509: malformed certificate";

}  // namespace platform::https
