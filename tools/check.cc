/*
 * Runs the agent's own configuration, discovery and TLS code step by step and reports a finding
 * for each step. Results needed later travel in one Found: the directory step needs the server
 * context and the credentials, the telemetry server step needs the discovered address, the client
 * certificate and the CA folder, and both are skipped when an input is missing. Steps that may log
 * share one LogCapture and empty it as they go, so lines stay with the step that caused them.
 * RunCheck fixes the order and turns the report into an exit status.
 */
#include "tools/check.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "platform/files/files.h"
#include "platform/https/client.h"
#include "platform/https/x509.h"
#include "platform/process/spawn.h"
#include "telemetry/rpc/callers.h"
#include "telemetry/agent/conf.h"
#include "telemetry/agent/startup.h"
#include "telemetry/collect/claims.h"
#include "telemetry/collect/collect.h"
#include "telemetry/kesk/discover.h"
#include "telemetry/net/globals.h"
#include "telemetry/net/netstep.h"
#include "telemetry/net/register.h"
#include "telemetry/net/starthttp.h"
#include "telemetry/rpc/rpc_service.h"
#include "tools/report.h"
#include "tools/status.h"

namespace agentctl {
namespace {

namespace agent = telemetry::agent;
namespace net = telemetry::net;
namespace kesk = telemetry::kesk;
namespace https = platform::https;
using Clock = std::chrono::system_clock;

// Compared with less than, so a certificate with 29 full days left earns a warning and one with 30
// does not.
constexpr int kExpiryWarningDays = 30;

// What later steps need from earlier ones.
struct Found {
  // The flags start false and are set only once a step has what later ones need, so an early
  // return leaves the dependent steps skipped.
  bool serverCxt = false;
  bool credentials = false;
  bool clientIdentity = false;
  bool caFolder = false;
  std::optional<std::string> telemetryServerAddr;
};

// Rounds down, not towards zero, so the sign tells expired from valid: an hour past the end gives
// -1, while five hours before it gives 0.
long long daysUntil(Clock::time_point t) {
  return std::chrono::floor<std::chrono::days>(t - Clock::now()).count();
}

std::string expiryText(const https::Certificate& cert) {
  auto days = daysUntil(cert.NotAfter());
  if (days < 0) return fmt::format("expired {} day(s) ago", -days);
  return fmt::format("expires in {} day(s)", days);
}

// Tests go from the folder to the file, so the first obstacle is the one reported. access() judges
// by the real user id of whoever runs check, which is why the fix suggests root.
Finding logFolder() {
  auto dir = std::filesystem::path(agent::kLogFilePath).parent_path().string() + "/";
  Finding f("log folder");
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    f.outcome = Outcome::Fail;
    f.found = dir + " does not exist";
    f.fix = "Create it with `systemd-tmpfiles --create telemetry-agent.conf`.";
  } else if (::access(dir.c_str(), W_OK) != 0) {
    f.outcome = Outcome::Fail;
    f.found = dir + " is not writable: " + platform::Error::errnoText(errno);
    f.fix = "Run check as root, as the agent runs, or make the folder writable for the agent's user.";
  } else if (::access(agent::kLogFilePath, F_OK) == 0 && ::access(agent::kLogFilePath, W_OK) != 0) {
    f.outcome = Outcome::Fail;
    f.found = fmt::format("{} is not writable: {}", agent::kLogFilePath, platform::Error::errnoText(errno));
    f.fix = "Give the log file back to root with mode 0644, or remove it.";
  } else {
    f.found = dir + " exists and is writable";
  }
  return f;
}

// Claims need a folder of the agent's own beside the spool; without one the agent still collects,
// but a file rewritten while its reply is read may be delivered twice or late.
Finding claimPlace() {
  Finding f("claim place");
  const std::string dir = agent::kClaimDir;
  auto st = agent::CheckClaimPlace(dir, agent::kSpoolDir, false);
  if (!st) {
    f.outcome = Outcome::Fail;
    f.found = st.error().text();
    f.fix = "Move aside what is there and run `systemd-tmpfiles --create telemetry-agent.conf`: a folder owned by "
            "root, not a link, on the spool's file system. Until then the agent collects without claims.";
    return f;
  }
  std::error_code ec;
  // CheckClaimPlace has accepted the place by now, so a path that is no folder is taken as absent,
  // which is no failure.
  f.found = std::filesystem::is_directory(dir, ec) ? dir + " can hold claims" : dir + " is absent; the agent creates it";
  return f;
}

Finding telemetryConf(LogCapture& log) {
  Finding f("telemetry configuration");
  agent::TelemetryConf conf;
  auto st = agent::readTelemetryConf(conf, agent::kTelemetryConfPath);
  // Taken before the result is looked at, so lines from the read belong to this finding; a failure
  // shows them and a success clears them.
  f.log = log.Take();
  if (!st) {
    f.outcome = Outcome::Fail;
    f.found = st.error().text();
    f.fix = fmt::format("Restore {} as a JSON object, at least {{}}; the package creates it.", agent::kTelemetryConfPath);
    return f;
  }
  f.log.clear();
  // An empty GUID is normal before the first start, but then the agent must write the file, so
  // folder access is tested only on that path.
  if (!conf.GUID.empty()) {
    f.found = fmt::format("decodes; GUID {}, opt-in \"{}\"", conf.GUID, conf.OptIn);
    return f;
  }
  f.found = fmt::format("decodes; no GUID yet, the agent makes and stores one at its first start; opt-in \"{}\"",
                        conf.OptIn);
  // Storing it replaces the file through a new file beside it, so the folder must be writable.
  auto dir = std::filesystem::path(agent::kTelemetryConfPath).parent_path().string();
  if (::access(dir.c_str(), W_OK) != 0) {
    f.outcome = Outcome::Fail;
    f.found += fmt::format("; but {} is not writable: {}", dir, platform::Error::errnoText(errno));
    f.fix = "Run check as root, as the agent runs, or make the folder writable for the agent's user.";
  }
  return f;
}

Finding agentPortFile() {
  Finding f("agent port file");
  std::error_code ec;
  // Separates a missing file, which is normal, from one that cannot be used, which is a warning.
  // Neither is a failure, because the agent falls back to the default port in both cases.
  bool present = std::filesystem::exists(agent::kAgentPortFilePath, ec);
  auto port = agent::readConfigFile(agent::kAgentPortFilePath);
  if (port) {
    f.found = fmt::format("{}: port \"{}\"", agent::kAgentPortFilePath, *port);
  } else if (!present) {
    f.found = fmt::format("absent; the agent registers the default port {}", agent::kDefaultAgentPort);
  } else {
    f.outcome = Outcome::Warn;
    f.found = fmt::format("{}; the agent registers the default port {}", port.error().text(), agent::kDefaultAgentPort);
    f.fix = R"(Write it as {"Asi":{"agtport":"PORT"}}, or remove it for the default.)";
  }
  return f;
}

Finding directoryConf(Found& found) {
  Finding f("directory configuration");
  auto cxt = kesk::GetServerCxt(kesk::kVtqConfPath);
  if (!cxt) {
    f.outcome = Outcome::Fail;
    f.found = cxt.error().text();
    f.fix = fmt::format("Provide {} with vtq.server-name, vtq.server-context and base.tree-name.", kesk::kVtqConfPath);
    return f;
  }
  // A failed conversion does not fail the step: its error text takes the place of the LDAP form in
  // the parentheses.
  auto ldap = kesk::GetFdnLdapFormat(cxt->fdn);
  f.found = fmt::format("server name {}, FDN {} ({})", cxt->serverName, cxt->fdn, ldap ? *ldap : ldap.error().text());
  found.serverCxt = true;
  return f;
}

Finding credentialTool(LogCapture& log, Found& found) {
  Finding f("credential tool");
  const std::string path = kesk::kCredentialToolPath;
  // Checked whoever runs check, since the agent runs as root. A missing tool is left to the run,
  // which names it as the agent will.
  auto owner = kesk::CheckCredentialTool(path);
  // Any error but a missing tool ends the step here, so a tool that fails the ownership check is
  // not run below.
  if (!owner && !owner.error().is(platform::process::Errc::NoSuchProgram)) {
    f.outcome = Outcome::Fail;
    f.found = owner.error().text();
    f.fix = fmt::format("Make {} and its folders owned by root and writable by root alone (chmod go-w).", path);
    return f;
  }
  auto creds = kesk::GetUserNamePwd({.path = path});
  f.log = log.Take();
  if (!creds) {
    f.outcome = Outcome::Fail;
    f.found = creds.error().text();
    // A good owner result means the tool exists and passed the ownership check, so the run itself
    // went wrong; otherwise the tool is missing, the one error let through above.
    f.fix = owner ? "Make the tool print the login: `tarnwick username` and `tarnwick password`, each exiting 0 "
                    "within 60 s with at most 64 KiB."
                  : fmt::format("Install the site's credential tool at {}.", path);
    return f;
  }
  if (creds->userName.empty() || creds->password.empty()) {
    f.outcome = Outcome::Fail;
    // Shows the password by its length alone, here and in the good case below.
    f.found = fmt::format("{}: user name \"{}\", password of {} bytes", kesk::kIncompleteCredsError, creds->userName,
                          creds->password.size());
    f.fix = "Make the tool print a non-empty user name and password.";
    return f;
  }
  f.found = fmt::format("owned by root, writable by root alone; user name \"{}\", password of {} bytes",
                        creds->userName, creds->password.size());
  // Set before the shape checks, so a warning about the login still lets the directory step try
  // it.
  found.credentials = true;
  // The shape of a login the directory takes for a simple bind; the bind itself is tried below.
  if (creds->userName.find('=') == std::string::npos) {
    f.outcome = Outcome::Warn;
    f.fix = "The user name should be a DN such as cn=admin,o=corp.";
  } else if (creds->userName.ends_with('\r') || creds->password.ends_with('\r')) {
    f.outcome = Outcome::Warn;
    f.fix = "The tool ends its lines with a carriage return, which stays part of the login; print plain line feeds.";
  }
  return f;
}

Finding serverCertificate(LogCapture& log, Found& found) {
  Finding f("server certificate and key");
  auto server = net::ReadServerCert(net::kServerCertFile);
  if (!server) {
    f.log = log.Take();
    f.outcome = Outcome::Fail;
    f.found = server.error().text();
    f.fix = fmt::format("Install the server's PEM certificate at {}.", net::kServerCertFile);
    return f;
  }
  auto key = platform::files::ReadFile(net::kServerKeyFile);
  // A key file that cannot be read and a key that FromPEM rejects both end up as an error in pair,
  // so one branch below handles them.
  auto pair = key ? https::KeyPair::FromPEM(server->pem, *key) : platform::Result<https::KeyPair>(std::unexpected(key.error()));
  (void)log.Take();
  std::string cn = server->cert.SubjectCommonName();
  auto days = daysUntil(server->cert.NotAfter());
  f.found = fmt::format("CN \"{}\" (the registered host), {}", cn, expiryText(server->cert));
  // The order decides which problem is named: an unusable key, then expiry, then an empty common
  // name. A certificate with 12 days left reaches the last branch, gets a warning and still counts
  // as a client identity.
  if (!pair) {
    f.outcome = Outcome::Fail;
    f.found += "; key: " + pair.error().text();
    f.fix = fmt::format("Install the private key of this certificate at {}.", net::kServerKeyFile);
  } else if (days < 0) {
    f.outcome = Outcome::Fail;
    f.fix = "Renew the server certificate; the telemetry server refuses an expired client certificate.";
  } else if (cn.empty()) {
    f.outcome = Outcome::Fail;
    f.fix = "Use a certificate whose subject names the server's DNS name as its common name.";
  } else {
    if (days < kExpiryWarningDays) {
      f.outcome = Outcome::Warn;
      f.fix = "Renew the server certificate soon.";
    }
    found.clientIdentity = true;
  }
  return f;
}

Finding caFolder(LogCapture& log, Found& found) {
  Finding f("CA folder");
  auto pool = net::LoadCACerts(net::kCACertDir);
  f.log = log.Take();
  if (!pool) {
    f.outcome = Outcome::Fail;
    f.found = pool.error().text();
    f.fix = fmt::format("Make {} a folder of PEM CA certificates, with no subfolders.", net::kCACertDir);
    return f;
  }
  // The lines from loading give way to one line per certificate. Expired ones are listed but not
  // counted: three certificates with one expired give "2 usable certificates".
  f.log.clear();
  size_t usable = 0;
  for (const auto& cert : pool->certs()) {
    bool expired = daysUntil(cert.NotAfter()) < 0;
    if (!expired) ++usable;
    f.log.push_back(fmt::format("{}: {}", cert.Subject(), expiryText(cert)));
  }
  f.found = fmt::format("{} usable certificates in {}", usable, net::kCACertDir);
  if (usable == 0) {
    f.outcome = Outcome::Fail;
    f.fix = fmt::format("Put the CA certificate that issued the telemetry server's certificate into {}.",
                        net::kCACertDir);
  } else {
    found.caFolder = true;
  }
  return f;
}

// The agent runs its network steps in a helper it finds beside itself; a package that lost it, or
// a library it needs, leaves the agent running but never registered.
Finding networkHelper() {
  Finding f("network helper");
  const std::string path = net::NetSteps::Beside(TA_CTL_NET_STEP_RELPATH);
  // Its standard error is the loader's word on a missing library.
  const int err_fd = ::memfd_create("helper-stderr", MFD_CLOEXEC);
  platform::process::RunOptions options;
  options.time_limit = std::chrono::seconds(60);
  options.max_output = net::kNetStepMaxOutput;
  options.stderr_fd = err_fd;
  // The client step reads the certificates and builds the client, and reaches no peer.
  auto output = platform::process::Run(path, {net::kNetStepClient}, options);
  std::string said;
  if (err_fd >= 0) {
    char buf[4096];
    // Reads from offset 0 whatever position the helper's writes left behind; a plain read could
    // start at the end and return nothing. At most the first 4096 bytes are kept.
    const ssize_t n = ::pread(err_fd, buf, sizeof buf, 0);
    if (n > 0) said.assign(buf, static_cast<size_t>(n));
    ::close(err_fd);
  }
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  // Keeps the last line alone, so a message of two lines is quoted by its second.
  if (const size_t eol = said.rfind('\n'); eol != std::string::npos) said.erase(0, eol + 1);
  const std::string fix = fmt::format("Reinstall the package: the agent runs {} for discovery and registration.", path);
  if (!output) {
    f.outcome = Outcome::Fail;
    f.found = output.error().text() + (said.empty() ? "" : ": " + said);
    f.fix = fix;
  } else if (!net::IsOutcome(*output)) {
    f.outcome = Outcome::Fail;
    f.found = path + " runs but does not answer as the agent's helper";
    f.fix = fix;
  } else {
    // A failed client set-up is the certificate steps' finding, not the helper's.
    f.found = path + " runs";
  }
  return f;
}

// Builds the finding for a step whose inputs are missing; the reason names what has to be mended
// first.
Finding skipped(std::string name, std::string why) {
  return Finding(std::move(name), Outcome::Skip, "not tried: " + why);
}

Finding directory(LogCapture& log, Found& found) {
  if (!found.serverCxt) return skipped("directory", "the directory configuration failed");
  if (!found.credentials) return skipped("directory", "the credential tool failed");
  Finding f("directory");
  auto addr = kesk::DiscoverTelemetry();
  f.log = log.Take();
  if (!addr) {
    f.outcome = Outcome::Fail;
    f.found = addr.error().text();
    // A missing attribute is a matter of the directory's data, so it gets advice of its own; other
    // errors point to reachability, StartTLS or the login.
    if (kesk::IsAttributeNotFound(addr.error()))
      f.fix = "Set telemetry-server-info on the server's container (or one above it) to the telemetry server's object.";
    else
      f.fix = "See the lines below: the directory must be reachable at the server name, offer StartTLS with a "
              "certificate the system trusts, and accept the tool's login.";
    return f;
  }
  f.found = "StartTLS, bind and discovery succeeded; telemetry server " + *addr;
  found.telemetryServerAddr = *addr;
  return f;
}

Finding telemetryServer(LogCapture& log, const Found& found) {
  if (!found.telemetryServerAddr) return skipped("telemetry server", "no address from the directory");
  if (!found.clientIdentity) return skipped("telemetry server", "the server certificate and key failed");
  if (!found.caFolder) return skipped("telemetry server", "the CA folder failed");
  Finding f("telemetry server");
  (void)net::InitClient();  // the agent's own client; its lines were shown by the steps above
  (void)log.Take();
  if (!net::telemetryClient) {
    f.outcome = Outcome::Fail;
    f.found = "the agent's client could not be built";
    return f;
  }
  std::string url = "https://" + *found.telemetryServerAddr + std::string(net::kRegisterPath);
  // Goes to the registration URL, but handshake_only stops after TLS, so the step tests both
  // sides' certificates without registering anything.
  auto handshake = net::telemetryClient->Do(https::Request{.method = "POST", .url = url, .headers = {}, .body = {}, .handshake_only = true});
  if (!handshake) {
    f.outcome = Outcome::Fail;
    f.found = fmt::format("{}: {}", *found.telemetryServerAddr, handshake.error().text());
    f.fix = "The server must present a certificate for its name from a CA in the CA folder, and accept the "
            "server certificate's issuer for client certificates.";
    return f;
  }
  f.found = fmt::format("{}: TLS handshake with the client certificate accepted (no request sent)",
                        *found.telemetryServerAddr);
  return f;
}

Finding rpcPort() {
  Finding f("RPC port");
  std::vector<std::string> answers, free, others;
  // Each loopback address lands in one of three lists: the agent answers, nobody listens, or
  // something else is there. An error other than NobodyListens counts as something else, since the
  // port was not shown to be free.
  for (const char* host : {"127.0.0.1", "::1"}) {
    std::string shown = ShowAddress(host, agent::kRPCPort);
    auto page = FetchDebugPage(host, agent::kRPCPort);
    if (page && IsAgentPage(*page)) {
      answers.push_back(shown);
    } else if (!page && page.error().is(Errc::NobodyListens)) {
      free.push_back(shown);
    } else {
      others.push_back(fmt::format("{} ({})", shown, page ? "it does not serve the agent's debug page" : page.error().text()));
    }
  }
  auto join = [](const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, " and ")); };
  // One foreign holder fails the step even if the agent answers on the other address.
  if (!others.empty()) {
    f.outcome = Outcome::Fail;
    f.found = "held by something that is not the agent: " + join(others);
    f.fix = fmt::format("Find the holder with `ss -ltnp 'sport = :{}'` and stop it.", agent::kRPCPort);
  } else if (!answers.empty()) {
    f.found = "an agent answers on " + join(answers) + (free.empty() ? "" : "; free on " + join(free));
  } else {
    f.found = "free on " + join(free) + "; no agent runs yet";
  }
  return f;
}

// Who may take telemetry; names listed that do not exist admit nobody.
Finding callerList() {
  Finding f("callers");
  auto list = agent::ReadCallers(agent::kCallersPath);
  if (!list) {
    f.outcome = Outcome::Fail;
    f.found = list.error().text();
    f.fix = "Write one user name or @group per line, in a file owned by root and writable by root alone; "
            "meanwhile the agent keeps the last good list (after a start: root alone).";
    return f;
  }
  // The result has two layers: an error was handled above, and an empty value inside a good result
  // means there is no file, which admits every local user and is not a failure.
  if (!*list) {
    f.found = fmt::format("no {}: every local user may take telemetry", agent::kCallersPath);
    return f;
  }
  const auto r = agent::ResolveCallers(**list);
  // With nobody else admitted this reads "admits root alone"; otherwise the names follow, as in
  // "admits root and user1, user2".
  f.found = fmt::format("{} admits root{}{}", agent::kCallersPath, r.admitted.empty() ? " alone" : " and ",
                        fmt::join(r.admitted, ", "));
  // Unresolved names only warn, because root and the resolved names stay admitted. Missing names
  // and failed lookups are listed apart, added to the same text.
  if (!r.missing.empty() || !r.failed.empty()) {
    f.outcome = Outcome::Warn;
    if (!r.missing.empty()) f.found += fmt::format("; no such user or group: {}", fmt::join(r.missing, ", "));
    if (!r.failed.empty()) f.found += fmt::format("; {}", fmt::join(r.failed, "; "));
    f.fix = "Create the users or groups, or remove them from the file.";
  }
  return f;
}

}  // namespace

int RunCheck(bool json) {
  Report report(json);
  // libcurl and OpenSSL are set up before anything else, as at the agent's start.
  (void)https::GlobalInit();
  LogCapture log;
  Found found;
  // directoryConf and credentialTool must run before directory, and serverCertificate, caFolder
  // and directory before telemetryServer; in another order the later step would find its inputs
  // unset and be skipped.
  report.Add(logFolder());
  report.Add(telemetryConf(log));
  report.Add(agentPortFile());
  report.Add(claimPlace());
  report.Add(directoryConf(found));
  report.Add(credentialTool(log, found));
  report.Add(serverCertificate(log, found));
  report.Add(caFolder(log, found));
  report.Add(networkHelper());
  report.Add(directory(log, found));
  report.Add(telemetryServer(log, found));
  report.Add(rpcPort());
  report.Add(callerList());
  return report.AnyFailed() ? 1 : 0;
}

}  // namespace agentctl
