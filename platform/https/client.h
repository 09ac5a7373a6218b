#pragma once
// An HTTPS client that trusts only the roots it is given and presents its own identity.
//
// One Client serves many threads at once: each request runs on an easy handle of its own.
// Settings fixed for every request: trust exactly `roots` (never the system store; no roots means
// no server verifies), the server name checked against the URL's host, the client chain and key
// when given, HTTP/1.1 only, no proxy whatever the environment says, redirects followed to https
// only (at most 10), no cookie store, one time limit over the whole request including the body,
// at most kMaxBodyBytes of an answer's body. Every certificate in `roots` anchors a chain, an
// intermediate as well as a root; host name, validity and key usage are checked as ever.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/https/x509.h"

namespace platform::https {

// Sets up libcurl and OpenSSL for the process. Call once, before any thread starts; later calls
// do nothing.
[[nodiscard]] Status GlobalInit();

inline constexpr std::chrono::seconds kDefaultTimeout{300};
inline constexpr long kMaxRedirects = 10;
inline constexpr size_t kMaxBodyBytes = size_t{1} << 20;

struct ClientOptions {
  CertPool roots;
  std::optional<KeyPair> identity;
  std::chrono::milliseconds timeout = kDefaultTimeout;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with its length as Content-Length
  // Connect and complete the TLS handshake, then send nothing: a check of the path to a server.
  // A server that refuses the client's certificate after the handshake (TLS 1.3) is waited for
  // briefly, so its alert is reported as the error. The response is then empty, status 0.
  bool handshake_only = false;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer
  std::string body;                                          // as far as it was read
  // Set when the answer's head arrived but its body could not be read to the end, or was longer
  // than kMaxBodyBytes (kind Errc::BodyTooLarge).
  std::optional<Error> body_error;
};

// Error kinds.
enum class Errc {
  InvalidURL,    // a URL the client cannot send a request to
  BodyTooLarge,  // an answer whose body is longer than kMaxBodyBytes, with the text below
};
inline constexpr std::string_view kErrcNames[] = {"InvalidURL", "BodyTooLarge"};
inline constexpr ErrorDomain kErrorDomain{"https", kErrcNames};
constexpr const ErrorDomain& ErrorDomainOf(Errc) { return kErrorDomain; }
inline constexpr std::string_view kErrBodyTooLarge = "answer body exceeds the limit of 1 MiB (1048576 bytes)";

// Checks that url is an absolute http(s) URL the client can send to; the error has kind Errc::InvalidURL.
[[nodiscard]] Status ValidateURL(const std::string& url);

class Client {
 public:
  explicit Client(ClientOptions options);

  // Fails when no answer arrived (connection, name resolution, TLS, time limit before the head,
  // too many redirects, an invalid URL); the error text is the library's own description.
  [[nodiscard]] Result<Response> Do(const Request& request) const;

  [[nodiscard]] const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace platform::https
