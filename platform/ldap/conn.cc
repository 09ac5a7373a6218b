#include "platform/ldap/conn.h"

#include <lber.h>
#include <ldap.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace platform::ldap {

struct Conn::Handle {
  struct Unbind {
    void operator()(LDAP* ld) const { ldap_unbind_ext(ld, nullptr, nullptr); }
  };
  std::unique_ptr<LDAP, Unbind> ld;
  DialOptions options;
  std::string host;
};

namespace {

using Clock = std::chrono::steady_clock;

struct MessageFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MessageFree>;

struct MemFree {
  void operator()(char* p) const { ldap_memfree(p); }
};
using LdapText = std::unique_ptr<char, MemFree>;

timeval toTimeval(std::chrono::milliseconds d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::max(d, std::chrono::milliseconds(0)));
  return timeval{static_cast<time_t>(us.count() / 1000000), static_cast<suseconds_t>(us.count() % 1000000)};
}

// Typed setters: ldap_set_option takes a void* whose meaning depends on the option.
[[nodiscard]] Status setOption(LDAP* ld, int option, int value) {
  int rc = ldap_set_option(ld, option, &value);
  if (rc != LDAP_OPT_SUCCESS) return fail(ResultCodeText(rc, fmt::format("setting option {:#x}", option)));
  return {};
}
[[nodiscard]] Status setOption(LDAP* ld, int option, std::chrono::milliseconds value) {
  timeval tv = toTimeval(value);
  int rc = ldap_set_option(ld, option, &tv);
  if (rc != LDAP_OPT_SUCCESS) return fail(ResultCodeText(rc, fmt::format("setting option {:#x}", option)));
  return {};
}
[[nodiscard]] Status setOption(LDAP* ld, int option, void* switch_value) {
  int rc = ldap_set_option(ld, option, switch_value);
  if (rc != LDAP_OPT_SUCCESS) return fail(ResultCodeText(rc, fmt::format("setting option {:#x}", option)));
  return {};
}

[[nodiscard]] Status clearOption(LDAP* ld, int option) {
  int rc = ldap_set_option(ld, option, nullptr);
  if (rc != LDAP_OPT_SUCCESS) return fail(ResultCodeText(rc, fmt::format("clearing option {:#x}", option)));
  return {};
}

[[nodiscard]] Status setOption(LDAP* ld, int option, const std::string& value) {
  int rc = ldap_set_option(ld, option, value.c_str());
  if (rc != LDAP_OPT_SUCCESS) return fail(ResultCodeText(rc, fmt::format("setting option {:#x}", option)));
  return {};
}

// The system trust store: the first bundle file the distribution provides, else the hashed
// directory. A new handle does not inherit libldap's own CA settings, so it is named here.
constexpr const char* kSystemCaBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                // Debian, Ubuntu
    "/etc/pki/tls/certs/ca-bundle.crt",                  // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",                            // openSUSE
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", // RHEL
    "/etc/ssl/cert.pem",                                 // Alpine
};
constexpr const char* kSystemCaDir = "/etc/ssl/certs";

[[nodiscard]] Status trustSystemRoots(LDAP* ld) {
  for (const char* bundle : kSystemCaBundles) {
    if (::access(bundle, R_OK) == 0) return setOption(ld, LDAP_OPT_X_TLS_CACERTFILE, std::string(bundle));
  }
  return setOption(ld, LDAP_OPT_X_TLS_CACERTDIR, std::string(kSystemCaDir));
}

// Every option this connection relies on, set on the handle itself: a new handle copies the
// process-wide options, which another user of the library in this process may have changed.
// The handle's TLS files and cipher suite start empty; only the trusted roots are named.
[[nodiscard]] Status setConnectionOptions(LDAP* ld, const DialOptions& options) {
  const Status steps[] = {
      // libldap starts at version 2 and refuses StartTLS until it is raised.
      setOption(ld, LDAP_OPT_PROTOCOL_VERSION, LDAP_VERSION3),
      setOption(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF),
      setOption(ld, LDAP_OPT_DEREF, LDAP_DEREF_NEVER),
      // No limits beyond those a search asks for itself.
      setOption(ld, LDAP_OPT_SIZELIMIT, 0),
      setOption(ld, LDAP_OPT_TIMELIMIT, 0),
      setOption(ld, LDAP_OPT_NETWORK_TIMEOUT, options.connect_timeout),
      setOption(ld, LDAP_OPT_TIMEOUT, options.operation_timeout),
      // The system picks the source address.
      clearOption(ld, LDAP_OPT_SOCKET_BIND_ADDRESSES),
      // Certificate checks are demanded for this connection alone: the chain against the system
      // roots, the dialled host in the certificate, and TLS 1.2 at least.
      setOption(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, LDAP_OPT_X_TLS_DEMAND),
      setOption(ld, LDAP_OPT_X_TLS_REQUIRE_SAN, LDAP_OPT_X_TLS_ALLOW),
      setOption(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, LDAP_OPT_X_TLS_PROTOCOL_TLS1_2),
      trustSystemRoots(ld),
      // The TLS context is made fresh from these settings so nothing another connection set can
      // weaken them.
      setOption(ld, LDAP_OPT_X_TLS_NEWCTX, 0),
  };
  for (const Status& s : steps) {
    if (!s) return s;
  }
  return {};
}

[[nodiscard]] std::string diagnosticMessage(LDAP* ld) {
  char* msg = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &msg) != LDAP_OPT_SUCCESS || msg == nullptr) return {};
  LdapText owned(msg);
  return owned.get();
}

[[nodiscard]] Error libraryError(LDAP* ld, int rc) { return Error(ResultCodeText(rc, diagnosticMessage(ld))); }

struct HostPort {
  std::string host;
  std::string port;
};

[[nodiscard]] bool validPort(std::string_view p) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  return !p.empty() && p.size() <= 5 && ec == std::errc() && end == p.data() + p.size() && value >= 1 &&
         value <= 65535;
}

// The address becomes part of a URI, and libldap reads blanks and commas there as a list of
// servers and "/" or "?" as URI parts: only plain host names and IP addresses pass.
[[nodiscard]] Result<HostPort> splitAddress(std::string_view address) {
  auto bad = [&] { return fail(fmt::format("dial tcp {}: invalid directory address", address)); };
  HostPort hp;
  std::string_view rest;
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos) return bad();
    std::string_view inner = address.substr(1, close - 1);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), [](unsigned char c) {
          return std::isxdigit(c) || c == ':' || c == '.';
        }))
      return bad();
    hp.host = std::string(address.substr(0, close + 1));
    rest = address.substr(close + 1);
    if (!rest.starts_with(':')) return bad();
    rest.remove_prefix(1);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad();
    std::string_view host = address.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](unsigned char c) {
          return std::isalnum(c) || c == '.' || c == '-' || c == '_';
        }))
      return bad();
    hp.host = std::string(host);
    rest = address.substr(colon + 1);
  }
  if (!validPort(rest)) return bad();
  hp.port = std::string(rest);
  return hp;
}

// Waits for the next message of msgid, bounded by the operation time limit. On time-out the
// request is abandoned so a late answer cannot be mistaken for a later request's.
[[nodiscard]] Result<Message> nextMessage(LDAP* ld, int msgid, Clock::time_point deadline,
                                          std::chrono::milliseconds limit) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    timeval tv = toTimeval(left);
    LDAPMessage* raw = nullptr;
    int rc = ldap_result(ld, msgid, LDAP_MSG_ONE, &tv, &raw);
    if (rc > 0) return Message(raw);
    if (rc < 0) {
      int err = LDAP_OTHER;
      ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &err);
      return fail(libraryError(ld, err));
    }
    if (Clock::now() >= deadline) {
      ldap_abandon_ext(ld, msgid, nullptr, nullptr);
      return fail(ResultCodeText(LDAP_TIMEOUT, fmt::format("no answer within {}ms", limit.count())));
    }
  }
}

// Reads the result code and message of a final response; frees nothing.
[[nodiscard]] Status checkResult(LDAP* ld, LDAPMessage* msg) {
  int code = LDAP_SUCCESS;
  char* matched = nullptr;
  char* text = nullptr;
  int rc = ldap_parse_result(ld, msg, &code, &matched, &text, nullptr, nullptr, 0);
  LdapText matched_owned(matched);
  LdapText text_owned(text);
  if (rc != LDAP_SUCCESS) return fail(libraryError(ld, rc));
  if (code != LDAP_SUCCESS) return fail(ResultCodeText(code, text ? text : ""));
  return {};
}

[[nodiscard]] Result<Message> awaitFinal(LDAP* ld, int msgid, std::chrono::milliseconds limit) {
  return nextMessage(ld, msgid, Clock::now() + limit, limit);
}

[[nodiscard]] Entry readEntry(LDAP* ld, LDAPMessage* e) {
  Entry entry;
  if (char* dn = ldap_get_dn(ld, e)) {
    LdapText owned(dn);
    entry.dn = dn;
  }
  BerElement* ber = nullptr;
  for (char* a = ldap_first_attribute(ld, e, &ber); a != nullptr; a = ldap_next_attribute(ld, e, ber)) {
    LdapText name(a);
    Attribute attr{.name = a, .values = {}};
    if (berval** vals = ldap_get_values_len(ld, e, a)) {
      for (berval** v = vals; *v != nullptr; ++v) attr.values.emplace_back((*v)->bv_val, (*v)->bv_len);
      ldap_value_free_len(vals);
    }
    entry.attributes.push_back(std::move(attr));
  }
  if (ber != nullptr) ber_free(ber, 0);
  return entry;
}

[[nodiscard]] int scopeCode(Scope s) {
  switch (s) {
    case Scope::BaseObject:
      return LDAP_SCOPE_BASE;
    case Scope::SingleLevel:
      return LDAP_SCOPE_ONELEVEL;
    case Scope::WholeSubtree:
      return LDAP_SCOPE_SUBTREE;
  }
  return LDAP_SCOPE_BASE;
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr const char* kNoInit = "LDAPNOINIT";
    const bool wasSet = std::getenv(kNoInit) != nullptr;
    if (!wasSet) ::setenv(kNoInit, "1", 1);
    // Any call with no handle runs libldap's one-time initialisation, which looks at LDAPNOINIT.
    int version = 0;
    (void)ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (!wasSet) ::unsetenv(kNoInit);
  });
}

std::string ResultCodeText(int code, std::string_view diagnostic) {
  std::string text = fmt::format("LDAP Result Code {} \"{}\"", code, ldap_err2string(code));
  if (!diagnostic.empty()) text += fmt::format(": {}", diagnostic);
  return text;
}

Conn::Conn(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

Result<Conn> Conn::Dial(std::string_view address, const DialOptions& options) {
  auto hp = splitAddress(address);
  if (!hp) return fail(hp.error());
  std::string uri = fmt::format("ldap://{}:{}", hp->host, hp->port);

  GlobalInit();
  auto handle = std::make_unique<Handle>();
  handle->options = options;
  handle->host = hp->host;
  LDAP* raw = nullptr;
  int rc = ldap_initialize(&raw, uri.c_str());
  if (rc != LDAP_SUCCESS) return fail(ResultCodeText(rc, uri));
  handle->ld.reset(raw);
  LDAP* ld = raw;

  if (auto s = setConnectionOptions(ld, options); !s) return fail(s.error());

  rc = ldap_connect(ld);
  if (rc != LDAP_SUCCESS) return fail(libraryError(ld, rc));
  return Conn(std::move(handle));
}

Status Conn::StartTLS() {
  if (!handle_ || !handle_->ld) return fail(ResultCodeText(LDAP_SERVER_DOWN, "connection closed"));
  LDAP* ld = handle_->ld.get();
  int msgid = 0;
  int rc = ldap_start_tls(ld, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) return fail(libraryError(ld, rc));
  auto msg = awaitFinal(ld, msgid, handle_->options.operation_timeout);
  if (!msg) return fail(msg.error());
  if (auto s = checkResult(ld, msg->get()); !s) return s;
  rc = ldap_install_tls(ld);
  // libldap keeps the TLS library's reason to itself ("(unknown error code)"): say what failed.
  if (rc != LDAP_SUCCESS)
    return fail(ResultCodeText(rc, fmt::format("TLS handshake or certificate check with {} failed: {}",
                                               handle_->host, diagnosticMessage(ld))));
  return {};
}

Status Conn::Bind(std::string_view dn, std::string_view password) {
  if (!handle_ || !handle_->ld) return fail(ResultCodeText(LDAP_SERVER_DOWN, "connection closed"));
  LDAP* ld = handle_->ld.get();
  std::string who(dn);
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  int msgid = 0;
  int rc = ldap_sasl_bind(ld, who.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) return fail(libraryError(ld, rc));
  auto msg = awaitFinal(ld, msgid, handle_->options.operation_timeout);
  if (!msg) return fail(msg.error());
  return checkResult(ld, msg->get());
}

Result<std::vector<Entry>> Conn::Search(const SearchRequest& request) {
  if (!handle_ || !handle_->ld) return fail(ResultCodeText(LDAP_SERVER_DOWN, "connection closed"));
  LDAP* ld = handle_->ld.get();

  std::vector<char*> attrs;
  for (const auto& a : request.attributes) attrs.push_back(const_cast<char*>(a.c_str()));
  attrs.push_back(nullptr);
  timeval server_limit{request.time_limit, 0};

  int msgid = 0;
  int rc = ldap_search_ext(ld, request.base_dn.c_str(), scopeCode(request.scope), request.filter.c_str(),
                           attrs.data(), request.types_only ? 1 : 0, nullptr, nullptr,
                           request.time_limit > 0 ? &server_limit : nullptr, request.size_limit, &msgid);
  if (rc != LDAP_SUCCESS) return fail(libraryError(ld, rc));

  const auto limit = handle_->options.operation_timeout;
  const auto deadline = Clock::now() + limit;
  std::vector<Entry> entries;
  for (;;) {
    auto msg = nextMessage(ld, msgid, deadline, limit);
    if (!msg) return fail(msg.error());
    switch (ldap_msgtype(msg->get())) {
      case LDAP_RES_SEARCH_ENTRY:
        entries.push_back(readEntry(ld, msg->get()));
        break;
      case LDAP_RES_SEARCH_RESULT:
        if (auto s = checkResult(ld, msg->get()); !s) return fail(s.error());
        return entries;
      default:  // references: not followed
        break;
    }
  }
}

void Conn::Close() {
  if (handle_) handle_->ld.reset();
}

}  // namespace platform::ldap
