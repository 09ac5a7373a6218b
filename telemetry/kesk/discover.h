#pragma once
// Directory discovery: the directory configuration reader, the directory login from the
// credential tool, and the walk that finds the telemetry server's address in the directory.
// Runs in the helper telemetry-agent-net (and telemetry-agentctl check).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/ldap/conn.h"
#include "telemetry/kesk/errors.h"
#include "telemetry/kesk/kesk.h"

namespace telemetry::kesk {

inline constexpr const char* kVtqConfPath = "/etc/opt/ostrel/Arvelo/conf/vtq.conf";
inline constexpr const char* kCredentialToolPath = "/opt/ostrel/proxymgmt/bin/tarnwick";
inline constexpr size_t kMaxConfLine = 65535;
inline constexpr std::chrono::milliseconds kCredentialToolLimit = std::chrono::seconds(60);
// A login is a few hundred bytes; more output than this is a broken or hostile tool.
inline constexpr size_t kCredentialToolMaxOutput = 64 * 1024;

inline constexpr std::string_view kTelemetryServerAttr = "telemetry-server-info";
inline constexpr std::string_view kNetworkAddressAttr = "networkAddress";
inline constexpr std::string_view kAddressPrefix = "13#ldap:";
inline constexpr std::string_view kTelemetryPortSuffix = ":19000";
inline constexpr std::string_view kContainerFilter =
    "(|(objectClass=Organization)(objectClass=OrganizationalUnit)(objectClass=Country)"
    "(objectClass=Locality)(objectClass=Domain))";
// Meant as "((objectClass=KLBServer))"; libldap's filter parser rejects the redundant outer
// parentheses, and the directory receives the same single equality match either way.
inline constexpr std::string_view kServerObjectFilter = "(objectClass=KLBServer)";

// Error texts.
inline constexpr std::string_view kMissingKeysError =
    "Failed to get server FDN from vtq.conf, unable to find server-name, server-context, and tree-name (one or more)";
inline constexpr std::string_view kEmptyFdnError = "FDN is empty";
[[nodiscard]] std::string UpdatedEntryNotFoundText(std::string_view attribute);  // ends in "\n"

// ---- Directory configuration reader ----

struct ServerCxt {
  std::string serverName;
  std::string fdn;  // .CN=name.context.T=tree.
};

// Reads the server name, context and tree from the configuration file (last matching line wins)
// and builds the FDN. Read errors are returned unchanged; nothing is logged.
[[nodiscard]] platform::Result<ServerCxt> GetServerCxt(const std::string& path = kVtqConfPath);

// Components of a dotted FDN without the last one (the tree); see GetFdnLdapFormat.
[[nodiscard]] std::vector<std::string> SplitFDN(std::string_view fdn);
// The FDN in LDAP form: .CN=SRV1.OU=sales.O=corp.T=TREE. gives CN=SRV1,OU=sales,O=corp.
[[nodiscard]] platform::Result<std::string> GetFdnLdapFormat(std::string_view fdn);

// ---- Directory credentials ----

// The login, held only for one discovery run. The password's bytes are wiped when it is
// dropped and when the holder goes.
class Credentials {
 public:
  Credentials() = default;
  Credentials(std::string user, std::string password) : userName(std::move(user)), password(std::move(password)) {}
  Credentials(Credentials&&) = default;
  Credentials& operator=(Credentials&&) = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials() { WipePassword(); }
  void WipePassword();

  std::string userName;
  std::string password;
};

struct CredentialToolOptions {
  std::string path = kCredentialToolPath;
  std::chrono::milliseconds time_limit = kCredentialToolLimit;
  size_t max_output = kCredentialToolMaxOutput;
};

// Whether root may run the tool: it and its folders owned by root and writable by nobody else,
// since a tool that someone else can change is a root shell for them. The error is one line,
// "refusing to run PATH as root: REASON"; a missing tool fails with platform::process's
// kNoSuchProgram kind and its own text.
[[nodiscard]] platform::Status CheckCredentialTool(const std::string& path = kCredentialToolPath);

// Runs the credential tool for "username" and then "password". An empty user name ends the call
// early with no error and both texts empty. Run as root, it first calls CheckCredentialTool and
// logs its refusal.
[[nodiscard]] platform::Result<Credentials> GetUserNamePwd(const CredentialToolOptions& options = {});

// ---- Attribute not found ----

struct AttributeNotFoundError {
  std::string ctx;        // the base DN that was searched
  std::string attribute;  // the attribute asked for

  [[nodiscard]] std::string Text() const;  // "Attribute %s not found, ctx %s"
  [[nodiscard]] platform::Error ToError() const;
};

// The record carried by an error of that kind; nullopt for any other error.
[[nodiscard]] std::optional<AttributeNotFoundError> AsAttributeNotFound(const platform::Error& error);

// ---- Searches ----

// The first value of the mark on the container at baseDN.
[[nodiscard]] platform::Result<std::string> SearchTelemetry(platform::ldap::Conn& conn, const std::string& baseDN,
                                                            std::string_view attribute);
// The host from the first "13#ldap:" address value of the server object at baseDN.
[[nodiscard]] platform::Result<std::string> SearchNwAddress(platform::ldap::Conn& conn, const std::string& baseDN,
                                                            std::string_view attribute);

// What the searches make of an answer, apart from the directory.
[[nodiscard]] platform::Result<std::string> TelemetryValueFrom(const std::vector<platform::ldap::Entry>& entries,
                                                               const std::string& baseDN, std::string_view attribute);
[[nodiscard]] platform::Result<std::string> HostFrom(const std::vector<platform::ldap::Entry>& entries,
                                                     std::string_view attribute);
// The host in one address value, or nullopt when the value does not qualify.
[[nodiscard]] std::optional<std::string> HostFromAddressValue(std::string_view value);

// ---- Discovery ----

struct DiscoverOptions {
  std::string vtq_conf = kVtqConfPath;
  CredentialToolOptions credential_tool;
  platform::ldap::DialOptions ldap;
};

// The telemetry server's address ("host:19000"). An AttributeNotFoundError when no container
// on the way from this server's object to the top carries the mark.
[[nodiscard]] platform::Result<std::string> DiscoverTelemetry(const DiscoverOptions& options = {});

}  // namespace telemetry::kesk
