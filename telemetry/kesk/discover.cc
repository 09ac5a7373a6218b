/*
 * Works out the address of the telemetry server by walking up a directory tree. DiscoverTelemetry
 * builds the server's dotted name from a configuration file, gets credentials from a helper
 * program, opens the LDAP connection and wipes the password. It then turns the name into comma
 * form and searches from the server's own object upwards until one yields the telemetry attribute.
 * That value is the base of a second search, which reads the network address that the port suffix
 * is added to.
 */
#include "telemetry/kesk/discover.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/files/files.h"
#include "platform/log/log.h"
#include "platform/process/spawn.h"

namespace telemetry::kesk {
namespace {

using platform::fail;

constexpr std::string_view kServerNameKey = "vtq.server-name";
constexpr std::string_view kServerContextKey = "vtq.server-context";
constexpr std::string_view kTreeNameKey = "base.tree-name";
constexpr std::string_view kToolStdin = "dummy reader";
// Text() writes with these two pieces and AsAttributeNotFound parses with them, so the two stay in
// step.
constexpr std::string_view kAttributeNotFoundPrefix = "Attribute ";
constexpr std::string_view kAttributeNotFoundMiddle = " not found, ctx ";

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The text between the first and the second "=" (or the end), when the line has an "=".
std::optional<std::string_view> secondPiece(std::string_view line) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(eq + 1);
  // "a=b=c" gives "b"; without a second "=", find returns npos and substr takes the whole rest.
  // Blanks are not trimmed.
  return rest.substr(0, rest.find('='));
}

// Keeps later "=" signs, unlike secondPiece: "k=OU=ops.O=org" gives "OU=ops.O=org", where
// secondPiece would stop at "OU".
std::optional<std::string_view> afterFirstEquals(std::string_view line) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return line.substr(eq + 1);
}

// Overwrites every byte the string ever held in its current buffer. A plain loop through a
// volatile pointer, so the stores cannot be dropped as dead.
void wipe(std::string& s) {
  // Growing to the capacity does not reallocate, so the loop below reaches the same buffer,
  // including bytes beyond the old size.
  s.resize(s.capacity());
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

void removeNewlinesAndTabs(std::string& s) {
  std::erase(s, '\n');
  std::erase(s, '\t');
}

// Returns at least one piece: an empty input gives one empty string, and neighbouring separators
// give empty pieces between them.
std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    pieces.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

}  // namespace

std::string UpdatedEntryNotFoundText(std::string_view attribute) {
  return fmt::format("Updated entry {} not found\n", attribute);
}

// ---- Directory configuration reader ----

platform::Result<ServerCxt> GetServerCxt(const std::string& path) {
  std::string name, context, tree;
  auto read = platform::files::ForEachLine(path, kMaxConfLine, [&](std::string_view line) {
    // A key counts wherever it stands in the line, and a later matching line replaces an earlier
    // value. A matching line without "=" leaves the value as it was.
    if (contains(line, kServerNameKey)) {
      if (auto v = secondPiece(line)) name = *v;
    }
    if (contains(line, kServerContextKey)) {
      if (auto v = afterFirstEquals(line)) context = *v;
    }
    if (contains(line, kTreeNameKey)) {
      if (auto v = afterFirstEquals(line)) tree = *v;
    }
    return true;
  });
  if (!read) return fail(read.error());
  if (name.empty() || context.empty() || tree.empty()) return fail(std::string(kMissingKeysError));
  // The closing dot matters, because SplitFDN emits a component only on reaching a dot. Name
  // "srv1", context "OU=ops.O=org" and tree "T1" give ".CN=srv1.OU=ops.O=org.T=T1.".
  return ServerCxt{name, fmt::format(".CN={}.{}.T={}.", name, context, tree)};
}

std::vector<std::string> SplitFDN(std::string_view fdn) {
  std::vector<std::string> components;
  size_t start = 1;  // the byte at 0 (the leading dot) never belongs to a component
  for (size_t p = 1; p < fdn.size(); ++p) {
    if (fdn[p] != '.') continue;
    // A dot after one backslash belongs to the component, so "a\.b" stays whole, backslash
    // included. After two backslashes the dot separates, since the pair stands for a literal
    // backslash.
    bool escaped = fdn[p - 1] == '\\' && !(p >= 2 && fdn[p - 2] == '\\');
    if (escaped) continue;
    components.emplace_back(fdn.substr(start, p - start));
    start = p + 1;
  }
  // ".CN=srv1.OU=ops.O=org.T=T1." is left with CN=srv1, OU=ops and O=org. A lone component is
  // kept, even if it is the tree.
  if (components.size() >= 2) components.pop_back();  // the tree
  return components;
}

platform::Result<std::string> GetFdnLdapFormat(std::string_view fdn) {
  if (fdn.empty()) return fail(std::string(kEmptyFdnError));
  std::string out;
  auto parts = SplitFDN(fdn);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out;
}

// ---- Directory credentials ----

void Credentials::WipePassword() { wipe(password); }

platform::Status CheckCredentialTool(const std::string& path) {
  auto st = platform::process::CheckOnlyRootCanChange(path);
  // Returned unwrapped so that GetUserNamePwd can still recognise the code and carry on to the
  // run; other failures become a refusal text.
  if (!st && st.error().is(platform::process::Errc::NoSuchProgram)) return st;
  if (!st) return fail(fmt::format("refusing to run {} as root: {}", path, st.error().text()));
  return {};
}

platform::Result<Credentials> GetUserNamePwd(const CredentialToolOptions& options) {
  if (platform::process::RunningAsRoot()) {
    // A missing tool is left to the run, which reports it in the platform's words.
    if (auto st = CheckCredentialTool(options.path); !st && !st.error().is(platform::process::Errc::NoSuchProgram)) {
      platform::log::Print(st.error().text());
      return fail(st.error());
    }
  }
  const platform::process::RunOptions run{
      .stdin_data = kToolStdin, .time_limit = options.time_limit, .max_output = options.max_output};
  auto user = platform::process::Run(options.path, {"username"}, run);
  if (!user) return fail(user.error());
  // An empty user name is a success with both fields empty: the password is not asked for, and
  // DiscoverTelemetry passes the empty pair on to GetLDAPConn.
  if (user->empty()) return Credentials{};

  Credentials creds(std::move(*user), {});
  auto password = platform::process::Run(options.path, {"password"}, run);
  if (!password) return fail(password.error());
  creds.password = std::move(*password);
  // Line ends and tabs in the tool's output would otherwise become part of the credentials. They
  // are removed anywhere in the text, while spaces stay.
  removeNewlinesAndTabs(creds.userName);
  removeNewlinesAndTabs(creds.password);
  return creds;
}

// ---- Attribute not found ----

std::string AttributeNotFoundError::Text() const {
  return fmt::format("{}{}{}{}", kAttributeNotFoundPrefix, attribute, kAttributeNotFoundMiddle, ctx);
}

platform::Error AttributeNotFoundError::ToError() const { return platform::Error(Text(), Errc::AttributeNotFound); }

std::optional<AttributeNotFoundError> AsAttributeNotFound(const platform::Error& error) {
  // The code is tested before the text is parsed, so another error that happens to use the same
  // wording is not taken for this one.
  if (!IsAttributeNotFound(error)) return std::nullopt;
  std::string_view text = error.text();
  if (!text.starts_with(kAttributeNotFoundPrefix)) return std::nullopt;
  text.remove_prefix(kAttributeNotFoundPrefix.size());
  // Attribute names hold no blank, so the first " not found, ctx " ends the name.
  auto mid = text.find(kAttributeNotFoundMiddle);
  if (mid == std::string_view::npos) return std::nullopt;
  return AttributeNotFoundError{.ctx = std::string(text.substr(mid + kAttributeNotFoundMiddle.size())),
                                .attribute = std::string(text.substr(0, mid))};
}

// ---- Searches ----

platform::Result<std::string> TelemetryValueFrom(const std::vector<platform::ldap::Entry>& entries,
                                                 const std::string& baseDN, std::string_view attribute) {
  // A first attribute without any value counts as no attribute: the walk goes on upwards.
  if (entries.empty() || entries.front().attributes.empty() || entries.front().attributes.front().values.empty())
    return fail(AttributeNotFoundError{.ctx = baseDN, .attribute = std::string(attribute)}.ToError());
  // SearchTelemetry asks for a single attribute of the base object alone, so the first entry and
  // attribute are the ones wanted; further values are ignored.
  return entries.front().attributes.front().values.front();
}

std::optional<std::string> HostFromAddressValue(std::string_view raw) {
  std::string value(raw);
  // Zero bytes must go before the prefix test, or a value with zeros between its letters would not
  // match.
  std::erase(value, '\0');
  if (value.size() < kAddressPrefix.size() || !value.starts_with(kAddressPrefix)) return std::nullopt;
  // The host is the text between the first and second ":", after its last "/".
  std::string_view rest = std::string_view(value).substr(kAddressPrefix.size());
  // With "//host1:636" after the prefix, piece is "//host1" and the host "host1". With
  // "//[a::b]:636" piece ends inside the brackets, at "//[a", which is why the bracket case below
  // searches rest instead.
  std::string_view piece = rest.substr(0, rest.find(':'));
  auto slash = piece.rfind('/');
  size_t host_start = slash == std::string_view::npos ? 0 : slash + 1;
  // A bracketed IPv6 address holds colons of its own: keep it whole, brackets included.
  if (host_start < rest.size() && rest[host_start] == '[') {
    auto close = rest.find(']', host_start);
    if (close != std::string_view::npos) return std::string(rest.substr(host_start, close - host_start + 1));
  }
  return std::string(piece.substr(host_start));
}

platform::Result<std::string> HostFrom(const std::vector<platform::ldap::Entry>& entries,
                                       std::string_view attribute) {
  if (entries.empty() || entries.front().attributes.empty()) return fail(UpdatedEntryNotFoundText(attribute));
  // The first value that HostFromAddressValue accepts wins; values without the expected prefix are
  // passed over.
  for (const auto& entry : entries)
    for (const auto& attr : entry.attributes)
      for (const auto& value : attr.values)
        if (auto host = HostFromAddressValue(value)) return *host;
  // No usable address is a failure: an empty host would register at ":19000".
  return fail(UpdatedEntryNotFoundText(attribute));
}

platform::Result<std::string> SearchTelemetry(platform::ldap::Conn& conn, const std::string& baseDN,
                                              std::string_view attribute) {
  auto entries = conn.Search({.base_dn = baseDN,
                              .scope = platform::ldap::Scope::BaseObject,
                              .filter = std::string(kContainerFilter),
                              .attributes = {std::string(attribute)}});
  if (!entries) return fail(entries.error());
  return TelemetryValueFrom(*entries, baseDN, attribute);
}

platform::Result<std::string> SearchNwAddress(platform::ldap::Conn& conn, const std::string& baseDN,
                                              std::string_view attribute) {
  auto entries = conn.Search({.base_dn = baseDN,
                              .scope = platform::ldap::Scope::BaseObject,
                              .filter = std::string(kServerObjectFilter),
                              .attributes = {std::string(attribute)}});
  if (!entries) return fail(entries.error());
  return HostFrom(*entries, attribute);
}

// ---- Discovery ----

platform::Result<std::string> DiscoverTelemetry(const DiscoverOptions& options) {
  auto cxt = GetServerCxt(options.vtq_conf);
  if (!cxt) return fail(cxt.error());
  auto creds = GetUserNamePwd(options.credential_tool);
  if (!creds) return fail(creds.error());

  auto conn = GetLDAPConn(cxt->serverName, creds->userName, creds->password, options.ldap);
  // Must follow GetLDAPConn, which is given the password, and comes before the result is tested so
  // that a failed connection wipes it too.
  creds->WipePassword();
  if (!conn) {
    platform::log::Printf("Error getting ldap connection  {}", conn.error().text());
    return fail(conn.error());
  }

  auto ldapForm = GetFdnLdapFormat(cxt->fdn);
  if (!ldapForm) return fail(ldapForm.error());

  // From the server's own object up to the topmost component.
  auto pieces = splitAll(*ldapForm, ',');
  platform::Error last;
  // For "CN=srv1,OU=ops,O=org" the bases are the full name, then "OU=ops,O=org", then "O=org".
  // splitAll yields at least one piece, so last is set whenever the loop runs out.
  for (size_t k = 0; k < pieces.size(); ++k) {
    std::string base;
    for (size_t i = k; i < pieces.size(); ++i) {
      if (i > k) base += ',';
      base += pieces[i];
    }
    auto value = SearchTelemetry(*conn, base, kTelemetryServerAttr);
    // Any failure moves the walk up, be it a missing attribute or a failed search. Only the error
    // from the topmost level is returned; the earlier ones are just logged.
    if (!value) {
      platform::log::Printf("{}", value.error().text());
      last = value.error();
      continue;
    }
    platform::log::Printf("Telemetry server {}", *value);
    auto host = SearchNwAddress(*conn, *value, kNetworkAddressAttr);
    platform::log::Printf("Telemetry server {}", host ? *host : std::string());
    // The nearest object with a telemetry value decides: if its address can't be read, discovery
    // fails without trying higher levels.
    if (!host) {
      platform::log::Printf("Telemetry server error {}", host.error().text());
      return fail(host.error());
    }
    // HostFromAddressValue has cut off any port in the directory value and kept IPv6 brackets, so
    // the suffix can be appended directly.
    std::string address = *host + std::string(kTelemetryPortSuffix);
    platform::log::Printf("Telemetry server {}", address);
    return address;
  }
  return fail(last);
}

}  // namespace telemetry::kesk
