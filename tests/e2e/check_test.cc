// telemetry-agentctl check against broken sites, and status against a live agent: the
// production binaries in private namespaces with a real directory and telemetry server.
// g++ 12 at -O3 reports the empty strings of the case table below as maybe uninitialised, a
// false report that later compilers no longer make.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "tests/e2e/world.h"

namespace {

using namespace std::chrono_literals;
namespace https = tafixture::https;

constexpr const char* kTool = "/opt/ostrel/proxymgmt/bin/tarnwick";
constexpr const char* kPassword = "secret";  // what the world's credential tool prints

std::string ctl() {
  const char* bin = std::getenv("TA_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/tools/telemetry-agentctl";
}

// The names of the lines that begin with "FAIL".
std::set<std::string> failedChecks(const std::string& out) {
  std::set<std::string> names;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("FAIL  ")) names.insert(line.substr(6, line.find(':') - 6));
  }
  return names;
}

class CheckWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = "/tmp/ta_e2e_check_pki." + std::to_string(::getpid());
    ASSERT_EQ(e2e::MakePki(pki_), "");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(pki_); }
  static std::string pki_;
};
std::string CheckWorld::pki_;

TEST_F(CheckWorld, EachBrokenSiteFailsItsOwnLineOnly) {
  struct Case {
    std::string site;
    std::function<void(e2e::World&)> spoil;
    e2e::World::PeerFaults faults;
    bool with_mark;
    std::string fails;     // the one failing line, empty: none
    std::string evidence;  // a text the output must hold
  };
  const std::vector<Case> cases = {
      {"everything right", [](auto&) {}, {}, true, "", "telemetry server ts.corp.test:19000"},
      {"vtq.conf missing", [](auto&) { std::filesystem::remove("/etc/opt/ostrel/Arvelo/conf/vtq.conf"); }, {}, true,
       "directory configuration", "no such file or directory"},
      {"credential tool missing", [](auto&) { std::filesystem::remove(kTool); }, {}, true, "credential tool",
       std::string("fork/exec ") + kTool + ": no such file or directory"},
      {"credential tool writable by others", [](auto&) { ::chmod(kTool, 0757); }, {}, true, "credential tool",
       "is writable by others (mode 0757)"},
      {"certificate expired",
       [](auto& w) { w.root().write("/etc/ssl/servercerts/servercert.pem", https::ReadWhole(pki_ + "/agent-expired.pem")); },
       {}, true, "server certificate and key", "expired"},
      {"key does not match",
       [](auto& w) { w.root().write("/etc/ssl/servercerts/serverkey.pem", https::ReadWhole(pki_ + "/directory.key"), 0600); },
       {}, true, "server certificate and key", "private key does not match public key"},
      {"CA folder empty", [](auto&) { std::filesystem::remove("/etc/opt/ostrel/certs/ca.pem"); }, {}, true, "CA folder",
       "0 usable certificates"},
      {"directory refuses StartTLS", [](auto&) {}, {.no_starttls = true, .client_ca_file = {}}, true, "directory",
       "Error getting ldap connection"},
      {"no mark in the directory", [](auto&) {}, {}, false, "directory",
       "Attribute telemetry-server-info not found, ctx O=corp"},
      {"telemetry server wants a client certificate of another CA", [](auto&) {},
       {.no_starttls = false, .client_ca_file = pki_ + "/other-ca.pem"}, true, "telemetry server", "alert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    e2e::World world(pki_);
    c.spoil(world);
    ASSERT_EQ(world.StartPeers(c.with_mark, {}, c.faults), "");
    auto conf_before = world.root().read(e2e::kConfFile);
    auto r = world.Run({ctl(), "check"}, "check");
    EXPECT_EQ(r.exit_code, c.fails.empty() ? 0 : 1) << r.out << r.err;
    std::set<std::string> want;
    if (!c.fails.empty()) want.insert(c.fails);
    EXPECT_EQ(failedChecks(r.out), want) << r.out;
    EXPECT_NE(r.out.find(c.evidence), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find(kPassword), std::string::npos) << r.out << r.err;
    // Nothing changed: no GUID written, no registration sent, no log line.
    EXPECT_EQ(world.root().read(e2e::kConfFile), conf_before);
    EXPECT_TRUE(world.server().Requests().empty());
    EXPECT_FALSE(std::filesystem::exists(e2e::kLogFile));
  }
}

// The helper is looked for where the package puts it beside the tool; a tmpfs over that folder,
// in this test's own mount namespace, stands for a package that lost or broke it.
TEST_F(CheckWorld, ABrokenNetworkHelperFailsItsOwnLineOnly) {
  struct Case {
    std::string name;
    std::string script;  // empty: no helper at all
    std::string evidence;
  };
  const std::string dir = (std::filesystem::path(ctl()).parent_path() / TA_CTL_NET_STEP_RELPATH).lexically_normal();
  const std::string helper = dir + "/telemetry-agent-net";
  const std::vector<Case> cases = {
      {"missing", "", "fork/exec " + helper + ": no such file or directory"},
      {"a library missing",
       "#!/bin/sh\necho 'telemetry-agent-net: error while loading shared libraries: libldap-2.5.so.0: cannot open "
       "shared object file: No such file or directory' >&2\nexit 127\n",
       "exit status 127: telemetry-agent-net: error while loading shared libraries: libldap-2.5.so.0"},
      {"not the helper", "#!/bin/sh\necho hello\n", helper + " runs but does not answer as the agent's helper"},
  };
  e2e::World world(pki_);
  ASSERT_EQ(world.StartPeers(true, {}), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755"), 0) << dir;
    if (!c.script.empty()) {
      std::ofstream(helper) << c.script;
      ::chmod(helper.c_str(), 0755);
    }
    auto r = world.Run({ctl(), "check"}, "check");
    ::umount2(dir.c_str(), MNT_DETACH);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(failedChecks(r.out), std::set<std::string>{"network helper"}) << r.out;
    EXPECT_NE(r.out.find(c.evidence), std::string::npos) << r.out;
  }
  // The real one passes.
  auto r = world.Run({ctl(), "check"}, "check");
  EXPECT_NE(r.out.find("ok    network helper: " + helper + " runs"), std::string::npos) << r.out;
}

// check and the agent share the owner check: the agent refuses the tool check failed, with the
// same line, and goes on to its discovery pause.
TEST_F(CheckWorld, TheAgentRefusesTheToolCheckRefuses) {
  e2e::World world(pki_);
  ::chmod(kTool, 0775);
  ASSERT_EQ(world.StartPeers(true, {}), "");
  auto check = world.Run({ctl(), "check"}, "check");
  const std::string refusal =
      std::string("refusing to run ") + kTool + " as root: " + kTool + " is writable by its group (mode 0775)";
  EXPECT_NE(check.out.find("FAIL  credential tool: " + refusal + "\n"), std::string::npos) << check.out;

  world.StartAgent();
  ASSERT_TRUE(e2e::WaitForLogLine(e2e::kLogFile, "Unable to fetch Telemetry configuration, going to sleep for 120 seconds.",
                                  30s))
      << world.root().read(e2e::kLogFile);
  auto log = world.Log();
  EXPECT_NE(std::find(log.begin(), log.end(), refusal), log.end()) << world.root().read(e2e::kLogFile);
}

TEST_F(CheckWorld, JsonHasOneObjectPerCheck) {
  e2e::World world(pki_);
  ASSERT_EQ(world.StartPeers(true, {}), "");
  auto r = world.Run({ctl(), "check", "--json"}, "check-json");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::istringstream in(r.out);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    EXPECT_TRUE(line.starts_with("{\"check\":\"") && line.ends_with("}")) << line;
    EXPECT_EQ(line.find("\"status\":\"fail\""), std::string::npos) << line;
  }
  EXPECT_EQ(lines, 13) << r.out;  // the start-up steps, the claim place and the callers list
}

// A claim place the agent cannot use fails its own line; the agent would collect without claims.
TEST_F(CheckWorld, AClaimPlaceThatIsALinkFailsItsLine) {
  e2e::World world(pki_);
  ASSERT_EQ(world.StartPeers(true, {}), "");
  std::filesystem::create_directory_symlink(world.root().scratch(), "/var/opt/ostrel/telemetry/claimed");
  auto r = world.Run({ctl(), "check"}, "check-claims");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("FAIL  claim place: open /var/opt/ostrel/telemetry/claimed/: not a directory"), std::string::npos)
      << r.out;
  EXPECT_EQ(failedChecks(r.out), std::set<std::string>{"claim place"}) << r.out;
  EXPECT_TRUE(std::filesystem::is_symlink("/var/opt/ostrel/telemetry/claimed")) << "check changes nothing";
}

TEST_F(CheckWorld, StatusOfALiveAgentWithABacklog) {
  e2e::World world(pki_);
  ASSERT_EQ(world.StartPeers(true, {https::Step::Respond(200, R"({"opt-in":"yes"})")}), "");
  world.StartAgent();
  ASSERT_TRUE(e2e::WaitForLogLine(e2e::kLogFile, "Agent started Successfully", 60s)) << world.root().read(e2e::kLogFile);
  ASSERT_TRUE(e2e::WaitForLogLine(e2e::kLogFile, "Starting RPC server in port no 65302", 30s));
  world.root().write(std::string(e2e::kSpoolDir) + "a.json", std::string(100, ' ') + "{}");
  world.root().write(std::string(e2e::kSpoolDir) + "b.json", std::string(198, ' ') + "{}");
  // What a collection whose reply is being read holds, counted apart.
  world.root().write("/var/opt/ostrel/telemetry/claimed/4242.1/c.json", std::string(48, ' ') + "{}");
  auto optin = world.Run({ctl(), "optin", "yes"}, "optin");
  ASSERT_EQ(optin.exit_code, 0) << optin.err;

  auto r = world.Run({ctl(), "status"}, "status");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::vector<std::string> wants = {"ok    agent: answers on 127.0.0.1:65302", "| Handler.TelemetryOptInHandler: 1 calls",
                                 "| Handler.GetTelemetryHandler: 0 calls",
                                 std::string("GUID ") + e2e::kGuid + ", opt-in \"yes\"", "port \"8000\"",
                                 "2 files, 302 bytes in /var/opt/ostrel/telemetry/data/; 1 files, 50 bytes claimed, being delivered",
                                 "ok    last start-up: started at ", "ok    socket diagnostics: available"};
  for (const auto& want : wants) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }
  // The same for fleet tooling, one JSON object per line.
  auto json = world.Run({ctl(), "status", "--json"}, "status-json");
  EXPECT_EQ(json.exit_code, 0) << json.out << json.err;
  std::istringstream lines(json.out);
  std::vector<std::string> checks;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("{\"check\":\"") && line.ends_with("}")) << line;
    checks.push_back(line.substr(10, line.find('"', 10) - 10));
  }
  EXPECT_EQ(checks, (std::vector<std::string>{"agent", "telemetry configuration", "agent port file", "spool backlog",
                                              "last start-up", "refused callers", "socket diagnostics"}));
  const std::vector<std::string> members = {
      R"("calls":{"Handler.GetTelemetryHandler":0,"Handler.TelemetryOptInHandler":1,"Handler.UpdateAgentConfig":0})",
      std::string(R"("guid":")") + e2e::kGuid + R"(","opt_in":"yes")", R"("port":"8000","port_from":"file")",
      R"("waiting_files":2,"waiting_bytes":302,"claimed_files":1,"claimed_bytes":50,"oldest_age_seconds":)",
      R"("outcome":"started","time":")", R"("callers_list":false,"refused":[])", R"("available":true,"reason":null})"};
  for (const auto& want : members) EXPECT_NE(json.out.find(want), std::string::npos) << want << "\n" << json.out;

  // status takes nothing away from the spool.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(e2e::kSpoolDir), {}), 2);

  // Without root, status says what it could not read and shows the rest.
  ::chmod(e2e::kSpoolDir, 0700);
  auto nobody = world.Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ctl(), "status"},
                          "status-nobody");
  EXPECT_EQ(nobody.exit_code, 0) << nobody.out << nobody.err;
  EXPECT_NE(nobody.out.find("skip  spool backlog: could not read /var/opt/ostrel/telemetry/data/: permission denied"),
            std::string::npos)
      << nobody.out;
  EXPECT_NE(nobody.out.find("ok    last start-up: started at "), std::string::npos) << nobody.out;
}

}  // namespace
