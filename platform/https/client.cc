#include "platform/https/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <poll.h>

#include <mutex>

#include "platform/https/x509_impl.h"

namespace platform::https {
namespace {

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// The first request may use either; a redirect may lead to https only, so a body never goes on
// in clear text and every host the client meets is verified against the same roots.
constexpr const char* kProtocols = "http,https";
constexpr const char* kRedirectProtocols = "https";

// Typed wrappers around curl_easy_setopt, one per argument kind.
class Options {
 public:
  explicit Options(CURL* h) : h_(h) {}
  void setLong(CURLoption o, long v) { check(o, curl_easy_setopt(h_, o, v)); }
  void setOffset(CURLoption o, curl_off_t v) { check(o, curl_easy_setopt(h_, o, v)); }
  void setText(CURLoption o, const char* v) { check(o, curl_easy_setopt(h_, o, v)); }
  void setNull(CURLoption o) { check(o, curl_easy_setopt(h_, o, static_cast<char*>(nullptr))); }
  void setPointer(CURLoption o, void* v) { check(o, curl_easy_setopt(h_, o, v)); }
  void setList(CURLoption o, curl_slist* v) { check(o, curl_easy_setopt(h_, o, v)); }
  void setWriter(CURLoption o, size_t (*fn)(char*, size_t, size_t, void*)) { check(o, curl_easy_setopt(h_, o, fn)); }
  void setSslCtxFunction(CURLcode (*fn)(CURL*, void*, void*)) {
    check(CURLOPT_SSL_CTX_FUNCTION, curl_easy_setopt(h_, CURLOPT_SSL_CTX_FUNCTION, fn));
  }
  // The first failure, if any: every setting matters, so the request is not sent without it.
  [[nodiscard]] const std::optional<Error>& failure() const { return failure_; }

 private:
  void check(CURLoption o, CURLcode rc) {
    if (rc != CURLE_OK && !failure_) {
      failure_ = Error(fmt::format("setting curl option {}: {}", static_cast<int>(o), curl_easy_strerror(rc)));
    }
  }
  CURL* h_;
  std::optional<Error> failure_;
};

// Collects the answer. With redirects, several heads arrive; only the last one that is not
// followed is the answer.
struct Transfer {
  bool bodyTooLarge = false;
  Response response;
  long blockStatus = 0;
  std::vector<std::pair<std::string, std::string>> blockHeaders;
  bool blockHasLocation = false;
  bool headComplete = false;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->headComplete = false;
    t->blockHeaders.clear();
    t->blockHasLocation = false;
    size_t sp = line.find(' ');
    t->blockStatus = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  } else if (trim(line).empty()) {
    bool interim = t->blockStatus >= 100 && t->blockStatus < 200;
    bool followed = t->blockStatus >= 300 && t->blockStatus < 400 && t->blockStatus != 304 && t->blockHasLocation;
    if (!interim && !followed) {
      t->headComplete = true;
      t->response.status = t->blockStatus;
      t->response.headers = t->blockHeaders;
      t->response.body.clear();
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = trim(line.substr(0, colon));
    if (iequals(name, "Location")) t->blockHasLocation = true;
    t->blockHeaders.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > kMaxBodyBytes - t->response.body.size()) {
    t->bodyTooLarge = true;
    return 0;  // curl ends the transfer with a write error
  }
  t->response.body.append(data, n);
  return n;
}

// Installs a store of our own rather than adding to the one curl put there: that one may hold the
// system's roots, and since curl caches stores it may be shared with other transfers.
CURLcode onSslContext(CURL*, void* sslCtx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  const auto* options = static_cast<const ClientOptions*>(user);
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return CURLE_OUT_OF_MEMORY;
  // Every certificate in the pool anchors a chain, as the platform's verifier treats its pool: a
  // site may install only its issuing intermediate. Host name, validity and key usage stay checked.
  if (X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN) != 1) return CURLE_SSL_CACERT_BADFILE;
  for (const Certificate& cert : options->roots.certs()) {
    if (X509_STORE_add_cert(store.get(), cert.impl().x509.get()) != 1) return CURLE_SSL_CACERT_BADFILE;
  }
  SSL_CTX_set_cert_store(ctx, store.release());

  if (options->identity) {
    // Present the chain exactly as the certificate file gives it, never one built from our roots.
    SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
    const KeyPair::Impl& pair = options->identity->impl();
    if (SSL_CTX_use_certificate(ctx, pair.chain.front().impl().x509.get()) != 1) return CURLE_SSL_CERTPROBLEM;
    for (size_t i = 1; i < pair.chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, pair.chain[i].impl().x509.get()) != 1) return CURLE_SSL_CERTPROBLEM;
    }
    if (SSL_CTX_use_PrivateKey(ctx, pair.key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

}  // namespace

Status GlobalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return fail(fmt::format("curl global init: {}", curl_easy_strerror(rc)));
  return {};
}

Status ValidateURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlCleanup> u(curl_url());
  if (!u) return fail("out of memory", Errc::InvalidURL);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return fail(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)), Errc::InvalidURL);
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return fail(fmt::format("parse \"{}\": no scheme", url), Errc::InvalidURL);
  }
  std::string s(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https") return fail(fmt::format("unsupported protocol scheme \"{}\"", s), Errc::InvalidURL);
  return {};
}

namespace {

// In TLS 1.3 the server judges the client's certificate after the client has finished its side
// of the handshake, so a refusal arrives as an alert just after it. Reading for a moment brings
// the alert (or the server's close) to light; silence means the server accepted.
constexpr std::chrono::milliseconds kRefusalWait{1500};
constexpr std::string_view kClosedAfterHandshake = "the server closed the connection after the handshake";

// A refusal can end the connection before curl has looked at it once the handshake is done:
// curl then reports that it could not ask for the peer's address.
std::string handshakeError(std::string text) {
  if (text.find("errno 107") != std::string::npos) return std::string(kClosedAfterHandshake);
  return text;
}

Result<Response> awaitRefusal(CURL* easy, const char* errbuf) {
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD)
    return fail("curl: no connection after the handshake");
  auto deadline = std::chrono::steady_clock::now() + kRefusalWait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Response{};
    pollfd pfd{sock, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    size_t n = 0;
    CURLcode rc = curl_easy_recv(easy, buf, sizeof buf, &n);
    if (rc == CURLE_AGAIN) continue;  // session tickets and the like
    if (rc != CURLE_OK) {
      return fail(handshakeError(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
    }
    if (n == 0) return fail(std::string(kClosedAfterHandshake));
    return Response{};  // it even spoke first
  }
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Result<Response> Client::Do(const Request& request) const {
  if (auto ok = ValidateURL(request.url); !ok) return fail(ok.error());

  EasyPtr easy(curl_easy_init());
  if (!easy) return fail("curl: cannot create a handle");
  Transfer transfer;
  char errbuf[CURL_ERROR_SIZE] = {};

  SlistPtr headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  bool haveContentType = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "Content-Type")) haveContentType = true;
    if (!addHeader(value.empty() ? name + ";" : name + ": " + value)) return fail("curl: out of memory");
  }
  // Send the body at once rather than waiting for a 100 Continue, and never label it as a form.
  if (!addHeader("Expect:")) return fail("curl: out of memory");
  if (request.body && !haveContentType && !addHeader("Content-Type:")) return fail("curl: out of memory");

  Options o(easy.get());
  o.setPointer(CURLOPT_ERRORBUFFER, errbuf);
  o.setLong(CURLOPT_NOSIGNAL, 1L);
  o.setText(CURLOPT_URL, request.url.c_str());
  o.setText(CURLOPT_PROTOCOLS_STR, kProtocols);
  o.setText(CURLOPT_REDIR_PROTOCOLS_STR, kRedirectProtocols);
  // An empty proxy and a "*" exception list keep every proxy variable of the environment out.
  o.setText(CURLOPT_PROXY, "");
  o.setText(CURLOPT_NOPROXY, "*");
  o.setLong(CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  o.setLong(CURLOPT_FOLLOWLOCATION, 1L);
  o.setLong(CURLOPT_MAXREDIRS, kMaxRedirects);
  o.setLong(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  // Debian's libcurl has the system bundle and directory compiled in; unset both so only the
  // store installed in onSslContext is ever consulted.
  o.setNull(CURLOPT_CAINFO);
  o.setNull(CURLOPT_CAPATH);
  o.setLong(CURLOPT_CA_CACHE_TIMEOUT, 0L);
  o.setLong(CURLOPT_SSL_VERIFYPEER, 1L);
  o.setLong(CURLOPT_SSL_VERIFYHOST, 2L);
  // Whether an intermediate anchors a chain is decided by our own store alone (onSslContext).
  o.setLong(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
  o.setSslCtxFunction(onSslContext);
  o.setPointer(CURLOPT_SSL_CTX_DATA, const_cast<ClientOptions*>(&options_));
  o.setWriter(CURLOPT_HEADERFUNCTION, onHeader);
  o.setPointer(CURLOPT_HEADERDATA, &transfer);
  o.setWriter(CURLOPT_WRITEFUNCTION, onBody);
  o.setPointer(CURLOPT_WRITEDATA, &transfer);
  o.setList(CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST") {
    o.setLong(CURLOPT_POST, 1L);
  } else if (request.method == "HEAD") {
    o.setLong(CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    o.setText(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    o.setOffset(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    o.setText(CURLOPT_POSTFIELDS, request.body->data());
  }
  if (request.handshake_only) o.setLong(CURLOPT_CONNECT_ONLY, 1L);
  if (o.failure()) return fail(*o.failure());

  CURLcode rc = curl_easy_perform(easy.get());
  if (rc == CURLE_OK && request.handshake_only) return awaitRefusal(easy.get(), errbuf);
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    return std::move(transfer.response);
  }
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (request.handshake_only) text = handshakeError(std::move(text));
  if (transfer.bodyTooLarge) {
    transfer.response.body_error = Error(std::string(kErrBodyTooLarge), Errc::BodyTooLarge);
    return std::move(transfer.response);
  }
  if (transfer.headComplete) {
    transfer.response.body_error = Error(std::move(text));
    return std::move(transfer.response);
  }
  return fail(std::move(text));
}

}  // namespace platform::https
