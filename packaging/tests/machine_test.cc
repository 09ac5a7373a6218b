// The Debian package under a real systemd: a Debian 12 root booted by systemd-nspawn, where the
// package is installed, started, signalled, stopped, failed, upgraded and removed as an operator
// would, against a real directory (slapd with StartTLS) and telemetry server (HTTPS that checks
// client certificates) on the loopback the machine shares with this test. The tests are the
// steps of one machine's life and run in order, each from where the one before left it; after a
// failed step the later ones do not run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "packaging/tests/machine.h"
#include "packaging/tests/shell.h"
#include "tests/e2e/world.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace https = tafixture::https;
using namespace std::chrono_literals;
using packagingtest::Env;
using packagingtest::Machine;
using packagingtest::Outcome;
using packagingtest::Quote;

constexpr const char* kLog = "/var/opt/ostrel/log/telemetry/agent.log";
constexpr const char* kConf = "/etc/opt/ostrel/telemetry/config/telemetry.json";
constexpr const char* kSpool = "/var/opt/ostrel/telemetry/data/";
constexpr const char* kTool = "/opt/ostrel/proxymgmt/bin/tarnwick";
constexpr const char* kDebs = "/root/debs/";
constexpr const char* kWants = "/etc/systemd/system/multi-user.target.wants/telemetry-agent.service";

// The site's credential tool. It keeps state under both vendor trees, as site tools do, and notes
// what the sandbox lets it do.
constexpr const char* kSiteTool = R"(#!/bin/sh
cat >/dev/null
mkdir -p /etc/opt/ostrel/proxymgmt /var/opt/ostrel/proxymgmt || exit 3
echo "$1" > /etc/opt/ostrel/proxymgmt/last || exit 4
echo "$1" >> /var/opt/ostrel/proxymgmt/calls || exit 5
{ touch /etc/ta-probe 2>/dev/null && echo 'wrote /etc' || echo 'no /etc'
  touch /usr/ta-probe 2>/dev/null && echo 'wrote /usr' || echo 'no /usr'
  grep CapBnd /proc/self/status; } > /var/opt/ostrel/proxymgmt/sandbox
case "$1" in username) echo 'cn=admin,o=corp' ;; password) echo secret ;; *) exit 2 ;; esac
)";

// A tool that keeps its state under /var/lib, which the sandbox leaves read-only. What it prints
// must never reach the agent's log.
constexpr const char* kVarLibTool = R"(#!/bin/sh
cat >/dev/null
echo 'cn=leaked,o=corp'
echo 'leaked error text' >&2
mkdir -p /var/lib/tarnwick 2>/var/opt/ostrel/proxymgmt/var-lib || exit 3
case "$1" in username) echo 'cn=admin,o=corp' ;; password) echo secret ;; *) exit 2 ;; esac
)";

// The one package in dir whose name starts with "telemetry-agent_".
std::string OnlyDebIn(const std::string& dir) {
  std::vector<fs::path> debs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".deb" && e.path().filename().string().starts_with("telemetry-agent_"))
      debs.push_back(e.path());
  return debs.size() == 1 ? debs.front().string() : std::string();
}

// Each look into the machine starts a few processes: a long wait looks less often.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit,
             std::chrono::milliseconds every = std::chrono::milliseconds(200)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class SystemdMachine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"systemd-nspawn", "debootstrap"}) {
      if (packagingtest::Sh(std::string("command -v ") + tool).status != 0) {
        skip(std::string(tool) + " is not installed");
        return;
      }
    }
    auto root = packagingtest::Sh("bash " + Quote(Env("TA_SOURCE_DIR") + "/packaging/tests/machine_root.sh") + " " +
                                  Quote(Env("TA_MACHINE_ROOT")));
    if (root.status != 0) {
      broken_ = "the machine's root could not be made: " + root.output;
      return;
    }
    deb_ = OnlyDebIn(Env("TA_DEB_DIR"));
    next_deb_ = OnlyDebIn(Env("TA_DEB_DIR") + "/next");
    if (deb_.empty() || next_deb_.empty()) {
      broken_ = "want one package in " + Env("TA_DEB_DIR") + " and one in its next/";
      return;
    }
    pki_ = std::make_unique<testsupport::TempDir>();
    if (auto err = e2e::MakePki(pki_->path()); !err.empty()) {
      broken_ = err;
      return;
    }
    world_ = std::make_unique<e2e::World>(pki_->path());
    if (auto err = world_->StartPeers(true, {https::Step::Respond(200, R"({"opt-in":"yes"})")}); !err.empty()) {
      broken_ = err;
      return;
    }
    auto machine = Machine::Boot(Env("TA_MACHINE_ROOT"));
    if (!machine && machine.error().cannot_boot) {
      skip(machine.error().text);
      return;
    }
    if (!machine) {
      broken_ = machine.error().text;
      return;
    }
    machine_ = std::move(*machine);
    fs::create_directories(machine_->Path(kDebs));
    for (const auto& deb : {deb_, next_deb_}) fs::copy_file(deb, machine_->Path(kDebs) + fs::path(deb).filename().string());
  }

  static void TearDownTestSuite() {
    machine_.reset();
    world_.reset();
    pki_.reset();
  }

  // Another kind of host: said once, and every step skips.
  static void skip(const std::string& why) {
    std::fprintf(stderr, "systemd-nspawn cannot boot a machine here: %s\n", why.c_str());
    skipped_ = true;
  }

  void SetUp() override {
    if (skipped_) GTEST_SKIP();
    if (broken_.empty()) return;
    const std::string why = broken_;
    if (!broken_.starts_with("not run")) broken_ = "not run: the machine could not be set up";
    FAIL() << why;
  }
  void TearDown() override {
    if (HasFailure() && broken_.empty()) {
      broken_ = std::string("not run, since ") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                " failed";
      if (machine_) std::fprintf(stderr, "the agent's journal:\n%s\n", Journal().c_str());
    }
  }

  static Outcome Sh(const std::string& script, std::chrono::seconds limit = 120s) { return machine_->Sh(script, limit); }
  static std::string Read(const std::string& inside) { return testsupport::TempDir::slurp(machine_->Path(inside)); }
  static void Write(const std::string& inside, const std::string& text, fs::perms mode) {
    const std::string path = machine_->Path(inside);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
  }
  // A property of the unit, as `systemctl show` gives it.
  static std::string Unit(const std::string& property) {
    return Trimmed(Sh("systemctl show --value -p " + property + " telemetry-agent.service").output);
  }
  static std::string Journal() { return Sh("journalctl -u telemetry-agent.service -o short-unix --no-pager").output; }
  static std::vector<std::string> JournalLines() {
    std::vector<std::string> lines;
    std::istringstream in(Journal());
    for (std::string l; std::getline(in, l);)
      if (!l.starts_with("-- ")) lines.push_back(l);
    return lines;
  }
  static bool WaitForLogLine(const std::string& line, std::chrono::seconds limit) {
    return e2e::WaitForLogLine(machine_->Path(kLog), line, limit);
  }
  static Outcome Ctl(const std::string& args) { return Sh("telemetry-agentctl " + args); }
  // Restarts the agent with the unit as its drop-ins make it now, and waits for its start-up to
  // end in the log appended since.
  static testing::AssertionResult Restart() {
    const size_t before = Read(kLog).size();
    auto r = Sh("systemctl daemon-reload && systemctl restart telemetry-agent.service");
    if (r.status != 0) return testing::AssertionFailure() << r.output;
    const bool started = WaitFor([&] { return Read(kLog).find("Agent started Successfully", before) != std::string::npos; },
                                 60s);
    if (!started) return testing::AssertionFailure() << Read(kLog).substr(before) << Journal();
    return testing::AssertionSuccess();
  }
  // The log written since offset `from`.
  static std::string LogSince(size_t from) { return Read(kLog).substr(std::min(from, Read(kLog).size())); }
  static std::string Guid() {
    const std::string conf = Read(kConf);
    const size_t at = conf.find("\"guid\": \"");
    return at == std::string::npos ? "" : conf.substr(at + 9, conf.find('"', at + 9) - at - 9);
  }

  static bool skipped_;
  static std::string broken_;  // why the remaining steps cannot run
  static std::string deb_, next_deb_;
  static std::unique_ptr<testsupport::TempDir> pki_;
  static std::unique_ptr<e2e::World> world_;
  static std::unique_ptr<Machine> machine_;
};

bool SystemdMachine::skipped_ = false;
std::string SystemdMachine::broken_;
std::string SystemdMachine::deb_;
std::string SystemdMachine::next_deb_;
std::unique_ptr<testsupport::TempDir> SystemdMachine::pki_;
std::unique_ptr<e2e::World> SystemdMachine::world_;
std::unique_ptr<Machine> SystemdMachine::machine_;

TEST_F(SystemdMachine, InstallLeavesTheServiceOffAndCheckPassesOnTheSite) {
  auto r = Sh("apt-get install -y " + Quote(kDebs + fs::path(deb_).filename().string()));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Trimmed(Sh("systemctl is-enabled telemetry-agent.service").output), "disabled");
  EXPECT_EQ(Unit("ActiveState"), "inactive");
  EXPECT_FALSE(fs::exists(machine_->Path(kLog))) << "the agent never ran";

  // The site's files, as the directory and the telemetry server on loopback know them.
  for (const char* path : {"/etc/opt/ostrel/Arvelo/conf/vtq.conf", "/etc/opt/ostrel/certs/ca.pem",
                           "/etc/opt/ostrel/coreagent/.configipc.conf", "/etc/ssl/servercerts/servercert.pem",
                           "/etc/ssl/servercerts/serverkey.pem"}) {
    fs::create_directories(fs::path(machine_->Path(path)).parent_path());
    fs::copy_file(path, machine_->Path(path), fs::copy_options::overwrite_existing);
  }
  Write(kTool, kSiteTool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(machine_->Path("/etc/ssl/certs/ca-certificates.crt"), std::ios::app)
      << testsupport::TempDir::slurp(pki_->path() + "/ca.pem");
  std::ofstream(machine_->Path("/etc/hosts"), std::ios::app) << "127.0.0.1 SRV1\n127.0.0.1 ts.corp.test\n";

  r = Ctl("check");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("FAIL"), std::string::npos) << r.output;
  // check ran the tool outside any sandbox; what it left must not count for the agent's run.
  EXPECT_EQ(Sh("rm -rf /etc/opt/ostrel/proxymgmt /var/opt/ostrel/proxymgmt /etc/ta-probe /usr/ta-probe").status, 0);
}

TEST_F(SystemdMachine, StartRunsTheSiteToolInTheSandboxAndServes) {
  auto r = Sh("systemctl start telemetry-agent.service");
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(WaitForLogLine("Agent started Successfully", 60s)) << Read(kLog);

  // The agent ran the site's tool as its child, under the unit's rules: its own state under the
  // vendor's trees, nothing else writable, and only the capabilities the unit keeps.
  EXPECT_EQ(Read("/var/opt/ostrel/proxymgmt/calls"), "username\npassword\n");
  EXPECT_EQ(Read("/etc/opt/ostrel/proxymgmt/last"), "password\n");
  EXPECT_EQ(Read("/var/opt/ostrel/proxymgmt/sandbox"),
            "no /etc\nno /usr\nCapBnd:\t000000000000000f\n");  // CHOWN, DAC_OVERRIDE, DAC_READ_SEARCH, FOWNER
  EXPECT_FALSE(fs::exists(machine_->Path("/etc/ta-probe")));

  // It made its GUID and registered it with the telemetry server.
  const std::string guid = Guid();
  ASSERT_EQ(guid.size(), 36u) << Read(kConf);
  auto requests = world_->server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body(), R"({"name":"SRV1","host":"srv1.corp.test:8000","guid":")" + guid + "\"}");
  EXPECT_EQ(requests[0].client_cert_cn, "srv1.corp.test");

  r = Ctl("status");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("FAIL"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("ok    last start-up: started at "), std::string::npos) << r.output;

  const std::string doc_a = R"({"YAVService": "svc-a", "timestamp": 1})";
  const std::string doc_b = R"({"YAVService": "svc-b", "timestamp": 2})";
  Write(std::string(kSpool) + "a.json", doc_a, fs::perms::owner_read | fs::perms::owner_write);
  Write(std::string(kSpool) + "b.json", doc_b, fs::perms::owner_read | fs::perms::owner_write);
  r = Ctl("get");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* service : {"\"YAVService\": \"svc-a\"", "\"YAVService\": \"svc-b\""})
    EXPECT_NE(r.output.find(service), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\"ServerGUID\": \"" + guid + "\""), std::string::npos) << r.output;
  EXPECT_TRUE(WaitFor([] { return fs::is_empty(machine_->Path(kSpool)); }, 10s)) << "delivered files stay in the spool";

  r = Ctl("optin no");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Read(kConf), "{\n \"opt-in\": \"no\",\n \"guid\": \"" + guid + "\"\n}");
  r = Ctl("port 8001");
  EXPECT_EQ(r.status, 0) << r.output;
  requests = world_->server().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body(), R"({"name":"SRV1","host":"srv1.corp.test:8001","guid":")" + guid + "\"}");

  // What status --json says of the calls above.
  r = Ctl("status --json");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(R"("calls":{"Handler.GetTelemetryHandler":1,"Handler.TelemetryOptInHandler":1,)"
                          R"("Handler.UpdateAgentConfig":1})"),
            std::string::npos)
      << r.output;
}

// Every kernel facility the agent uses is inside the unit's system call filter: for the steps
// below, a call outside it kills the agent (SIGSYS) instead of failing with EPERM, which the agent
// might take for a plain error. The same unit otherwise, with its capabilities.
TEST_F(SystemdMachine, UnderAFilterThatKillsTheDiagnosticsAnswer) {
  Write("/etc/systemd/system/telemetry-agent.service.d/strict.conf", "[Service]\nSystemCallErrorNumber=\n",
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const size_t from = Read(kLog).size();
  ASSERT_TRUE(Restart());
  EXPECT_NE(Unit("SystemCallErrorNumber"), "1") << "the drop-in did not take: still EPERM";
  EXPECT_EQ(LogSince(from).find("socket diagnostics do not answer"), std::string::npos) << LogSince(from);

  auto r = Ctl("status --json");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(R"({"check":"socket diagnostics","status":"ok",)"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(R"("available":true,"reason":null})"), std::string::npos) << r.output;
  r = Ctl("status --prometheus");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("\ntelemetry_agent_socket_diagnostics_available 1\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\ntelemetry_agent_up 1\n"), std::string::npos) << r.output;
  // The manual's cron line, as cron would run it: the collector's file is replaced whole.
  r = Sh("mkdir -p /var/lib/prometheus/node-exporter && f=/var/lib/prometheus/node-exporter/telemetry_agent.prom; "
         "telemetry-agentctl status --prometheus >\"$f.$$\"; case $? in 0|3) mv \"$f.$$\" \"$f\" ;; *) rm -f "
         "\"$f.$$\" ;; esac; ls /var/lib/prometheus/node-exporter");
  EXPECT_EQ(r.output, "telemetry_agent.prom\n");
  EXPECT_NE(Read("/var/lib/prometheus/node-exporter/telemetry_agent.prom").find("\ntelemetry_agent_up 1\n"),
            std::string::npos);

  // A reply past the memory budget: spooled to an unnamed file in the claim place and sent from it.
  constexpr int kLarge = 20;
  for (int i = 0; i < kLarge; ++i) {
    Write(std::string(kSpool) + "large" + std::to_string(i) + ".json",
          R"({"YAVService": "svc", "timestamp": 1, "pad": ")" + std::string(600 << 10, 'x') + "\"}",
          fs::perms::owner_read | fs::perms::owner_write);
  }
  r = Sh("telemetry-agentctl get | grep -c '\"pad\": '");
  EXPECT_EQ(r.output, std::to_string(kLarge) + "\n") << r.output.substr(0, 2000);
  EXPECT_TRUE(WaitFor([] { return fs::is_empty(machine_->Path(kSpool)); }, 10s)) << "delivered files stay";
  EXPECT_EQ(Sh("systemctl is-active telemetry-agent").output, "active\n");
}

// A caller killed before it reads its reply (the real Go client, on the loopback the machine
// shares) has taken nothing: its kernel acknowledged the bytes, its process never read them.
TEST_F(SystemdMachine, CallersKilledBeforeReadingLoseNoFile) {
  constexpr int kRounds = 10;
  for (int i = 0; i < kRounds; ++i) {
    Write(std::string(kSpool) + "round" + std::to_string(i) + ".json",
          R"({"YAVService": "svc", "timestamp": 1, "round": )" + std::to_string(i) + "}",
          fs::perms::owner_read | fs::perms::owner_write);
    (void)packagingtest::Sh(std::string(TA_GOCLIENT) + " 127.0.0.1:65302 get-then-die 0");
    std::this_thread::sleep_for(500ms);  // the agent decides the reply's fate once the caller is gone
  }
  auto r = Ctl("get");
  ASSERT_EQ(r.status, 0) << r.output;
  int lost = 0;
  for (int i = 0; i < kRounds; ++i) {
    if (r.output.find("\"round\": " + std::to_string(i) + "\n") == std::string::npos) ++lost;
  }
  EXPECT_EQ(lost, 0) << r.output;
  std::fprintf(stderr, "callers killed before reading: %d rounds, %d files lost\n", kRounds, lost);
  EXPECT_TRUE(WaitFor([] { return fs::is_empty(machine_->Path(kSpool)); }, 10s)) << "delivered files stay";
}

// A list of callers naming a user of the machine: that user and root are served, anyone else is
// refused with 403 and the spool keeps its files.
TEST_F(SystemdMachine, ACallersListServesTheListedUserAndRootAlone) {
  auto r = Sh("useradd -M -s /bin/sh consumer && useradd -M -s /bin/sh intruder && id -u intruder");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string intruder_uid = Trimmed(r.output.substr(r.output.find_last_of('\n', r.output.size() - 2) + 1));
  Write("/etc/opt/ostrel/telemetry/config/callers.conf", "# the site's consumer\nconsumer\n",
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const std::string doc = R"({"YAVService": "svc", "timestamp": 1, "listed": 1})";
  const std::string file = std::string(kSpool) + "listed.json";
  Write(file, doc, fs::perms::owner_read | fs::perms::owner_write);

  // Refused at the HTTP CONNECT, before any call: the client cannot reach the RPC service.
  r = Sh("runuser -u intruder -- telemetry-agentctl get");
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(r.output.find("403 Forbidden"), std::string::npos) << r.output;
  EXPECT_EQ(Read(file), doc) << "a refused caller took the file";
  EXPECT_EQ(Sh("find /var/opt/ostrel/telemetry/claimed -type f | wc -l").output, "0\n");

  r = Sh("runuser -u consumer -- telemetry-agentctl get");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("\"listed\": 1"), std::string::npos) << r.output;
  EXPECT_TRUE(WaitFor([] { return fs::is_empty(machine_->Path(kSpool)); }, 10s)) << "delivered files stay";

  Write(file, doc, fs::perms::owner_read | fs::perms::owner_write);
  r = Ctl("get");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("\"listed\": 1"), std::string::npos) << r.output;

  r = Ctl("status --json");
  EXPECT_NE(r.output.find(R"("callers_list":true,"refused":[{"uid":)" + intruder_uid + R"(,"user":"intruder","calls":)"),
            std::string::npos)
      << r.output;
}

// Without AF_NETLINK (an old unit, a drop-in) the agent says at start-up what it cannot promise,
// status fails that line, and the list of callers refuses everyone, root included.
TEST_F(SystemdMachine, WithoutNetlinkTheAgentSaysWhatIsLostAndRefusesEveryCaller) {
  ASSERT_EQ(Sh("rm -f /etc/systemd/system/telemetry-agent.service.d/strict.conf").status, 0);
  Write("/etc/systemd/system/telemetry-agent.service.d/no-netlink.conf",
        "[Service]\nRestrictAddressFamilies=\nRestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n",
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // First without a list: the debug page says it.
  ASSERT_EQ(Sh("mv /etc/opt/ostrel/telemetry/config/callers.conf /root/callers.conf").status, 0);
  size_t from = Read(kLog).size();
  ASSERT_TRUE(Restart());
  std::string log = LogSince(from);
  const std::string line =
      "rpc: the kernel's socket diagnostics do not answer (socket NETLINK_SOCK_DIAG: address family not supported by "
      "protocol): a reply counts as delivered, and its spool files are removed, once the caller's kernel has "
      "acknowledged it, read or not; ";
  EXPECT_NE(log.find(line + "a callers list in /etc/opt/ostrel/telemetry/config/callers.conf would refuse every "
                            "caller, root included\n"),
            std::string::npos)
      << log;
  const std::string failing = "FAIL  socket diagnostics: unavailable (socket NETLINK_SOCK_DIAG: address family not "
                              "supported by protocol)";
  auto r = Ctl("status");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(failing), std::string::npos) << r.output;
  r = Ctl("status --json");
  EXPECT_NE(r.output.find(R"({"check":"socket diagnostics","status":"fail",)"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(R"("available":false,)"), std::string::npos) << r.output;
  r = Ctl("status --prometheus");
  EXPECT_NE(r.output.find("\ntelemetry_agent_socket_diagnostics_available 0\n"), std::string::npos) << r.output;

  // With the list: every caller is refused, root and status included; status reads the log.
  ASSERT_EQ(Sh("mv /root/callers.conf /etc/opt/ostrel/telemetry/config/callers.conf").status, 0);
  from = Read(kLog).size();
  ASSERT_TRUE(Restart());
  log = LogSince(from);
  EXPECT_NE(log.find(line + "the callers list /etc/opt/ostrel/telemetry/config/callers.conf refuses every caller, "
                            "root included, since no caller's user can be told\n"),
            std::string::npos)
      << log;
  r = Ctl("status");
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(r.output.find(failing), std::string::npos) << r.output;

  const std::string doc = R"({"YAVService": "svc", "timestamp": 1, "kept": 1})";
  const std::string file = std::string(kSpool) + "kept.json";
  Write(file, doc, fs::perms::owner_read | fs::perms::owner_write);
  r = Ctl("get");
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(r.output.find("403 Forbidden"), std::string::npos) << r.output;
  EXPECT_EQ(Read(file), doc);

  // Put back as the package ships it.
  ASSERT_EQ(Sh("rm -r /etc/systemd/system/telemetry-agent.service.d /etc/opt/ostrel/telemetry/config/callers.conf "
               "&& rm -f " + file).status, 0);
  ASSERT_TRUE(Restart());
  r = Ctl("status");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("ok    socket diagnostics: available"), std::string::npos) << r.output;
}

TEST_F(SystemdMachine, HangupChangesNothing) {
  const std::string pid = Unit("MainPID");
  const std::string log = Read(kLog);
  auto r = Sh("kill -HUP " + pid);
  ASSERT_EQ(r.status, 0) << r.output;
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Unit("MainPID"), pid);
  EXPECT_EQ(Unit("ActiveState"), "active");
  EXPECT_EQ(Unit("NRestarts"), "0");
  EXPECT_EQ(Read(kLog), log);
  r = Ctl("status");
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(SystemdMachine, StopEndsWithStatusZeroAndTheShutdownLine) {
  const size_t journal_before = JournalLines().size();
  // systemd names a clean exit's status only at debug level, and forgets it once the unit is
  // unloaded; its own log level is raised for the stop alone.
  auto r = Sh("level=$(systemctl log-level) && systemctl log-level debug && systemctl stop telemetry-agent.service;"
              " status=$?; systemctl log-level \"$level\"; exit $status");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Unit("ActiveState"), "inactive");
  EXPECT_EQ(Unit("Result"), "success");
  auto lines = JournalLines();
  int exits = 0;
  for (size_t i = journal_before; i < lines.size(); ++i) {
    if (lines[i].find("Main process exited") == std::string::npos) continue;
    ++exits;
    EXPECT_NE(lines[i].find("Main process exited, code=exited, status=0/SUCCESS"), std::string::npos) << lines[i];
  }
  EXPECT_EQ(exits, 1) << Journal();
  auto log = e2e::LogLines(Read(kLog));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Shutting down Telemetry agent");
}

// The site's tool already kept its state under /var/opt/ostrel and /etc/opt/ostrel; one that
// writes under /var/lib fails in the sandbox, and the agent's log keeps nothing it printed.
TEST_F(SystemdMachine, CredentialToolWritesOnlyUnderTheVendorTrees) {
  // One user name and password per start so far (the steps above restart the agent).
  const std::string calls = Read("/var/opt/ostrel/proxymgmt/calls");
  std::string starts;
  while (starts.size() < calls.size()) starts += "username\npassword\n";
  EXPECT_FALSE(calls.empty());
  EXPECT_EQ(calls, starts);
  const auto exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                    fs::perms::others_exec;
  Write(kTool, kVarLibTool, exec);
  auto r = Sh("systemctl start telemetry-agent.service");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(WaitForLogLine("Unable to fetch Telemetry configuration, going to sleep for 120 seconds.", 60s))
      << Read(kLog);
  EXPECT_NE(Read("/var/opt/ostrel/proxymgmt/var-lib").find("Read-only file system"), std::string::npos)
      << Read("/var/opt/ostrel/proxymgmt/var-lib");
  const std::string log = Read(kLog), journal = Journal();
  for (const char* leaked : {"cn=leaked", "leaked error text"}) {
    EXPECT_EQ(log.find(leaked), std::string::npos) << log;
    EXPECT_EQ(journal.find(leaked), std::string::npos) << journal;
  }
  // Stopped during its pause, before any retry.
  r = Sh("systemctl stop telemetry-agent.service");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Unit("ActiveState"), "inactive");
  Write(kTool, kSiteTool, exec);
}

// Status 1 is retried after the unit's pause: two minutes and a random 0 to 2 minutes, read
// from the journal (systemd acts on its timers within a second of them).
TEST_F(SystemdMachine, MissingLogFolderExitsOneAndRestartsOnceAfterThePause) {
  const size_t journal_before = JournalLines().size();
  auto r = Sh("rm -r /var/opt/ostrel/log/telemetry && systemctl start telemetry-agent.service");
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(WaitFor([] { return Unit("ExecMainStatus") == "1"; }, 30s)) << Journal();
  // Put back before the restart, so that one restart is enough.
  r = Sh("install -d -m 0750 /var/opt/ostrel/log/telemetry");
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(WaitFor([] { return Unit("NRestarts") == "1"; }, 260s, 2s)) << Journal();
  ASSERT_TRUE(WaitForLogLine("Agent started Successfully", 60s)) << Read(kLog) << Journal();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Unit("ActiveState"), "active");
  EXPECT_EQ(Unit("NRestarts"), "1");

  auto lines = JournalLines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(journal_before, lines.size())));
  auto when = [](const std::string& line) { return std::stod(line); };  // "1765800000.123456 host ..."
  double exited = -1, restarted = -1;
  int scheduled = 0, told = 0;
  for (const auto& line : lines) {
    if (line.find("Failed to open log file. ") != std::string::npos) ++told;
    if (line.find("Main process exited, code=exited, status=1/FAILURE") != std::string::npos && exited < 0)
      exited = when(line);
    if (line.find("Scheduled restart job") != std::string::npos) ++scheduled;
    if (line.find("systemd[1]: Started ") != std::string::npos && exited >= 0 && restarted < 0) restarted = when(line);
  }
  ASSERT_GE(exited, 0) << Journal();
  ASSERT_GE(restarted, 0) << Journal();
  EXPECT_EQ(scheduled, 1) << Journal();
  EXPECT_EQ(told, 1) << Journal();
  const double pause = restarted - exited;
  EXPECT_GE(pause, 120.0) << Journal();
  EXPECT_LE(pause, 241.0) << Journal();
  std::fprintf(stderr, "restart pause after status 1: %.1f s\n", pause);
}

TEST_F(SystemdMachine, UpgradeRestartsTheRunningAgentOnTheNewBinaryAndKeepsItsGuid) {
  ASSERT_EQ(Unit("ActiveState"), "active");
  const std::string guid = Guid(), old_pid = Unit("MainPID");
  auto inode = [](const std::string& path) { return Trimmed(Sh("stat -L -c %i " + path).output); };
  const std::string old_binary = inode("/usr/sbin/telemetry-agent");
  const size_t registrations = world_->server().Requests().size();

  auto r = Sh("apt-get install -y " + Quote(kDebs + fs::path(next_deb_).filename().string()));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Sh("dpkg-query -W -f='${Version}' telemetry-agent").output,
            Trimmed(packagingtest::Sh("dpkg-deb --field " + Quote(next_deb_) + " Version").output));
  ASSERT_TRUE(WaitFor([&] { return Unit("ActiveState") == "active" && Unit("MainPID") != old_pid; }, 60s)) << Journal();
  const std::string pid = Unit("MainPID");
  ASSERT_TRUE(WaitFor([&] { return world_->server().Requests().size() > registrations; }, 60s)) << Read(kLog);

  // The new process runs the file the upgrade put in place, and says so on its version line.
  const std::string new_binary = inode("/usr/sbin/telemetry-agent");
  EXPECT_NE(new_binary, old_binary) << "the upgrade left the old binary in place";
  EXPECT_EQ(inode("/proc/" + pid + "/exe"), new_binary) << "the agent runs another binary";
  auto version = Sh("journalctl -o cat _PID=" + pid + " | grep -c 'telemetry-agent .* starting'");
  EXPECT_EQ(Trimmed(version.output), "1") << Journal();

  EXPECT_EQ(Guid(), guid);
  EXPECT_EQ(world_->server().Requests().back().body(),
            R"({"name":"SRV1","host":"srv1.corp.test:8000","guid":")" + guid + "\"}");
}

// Remove stops the agent and takes its unit away, keeping its configuration; Debian keeps the
// operator's enable link for a reinstall until purge, which leaves only the spooled telemetry.
TEST_F(SystemdMachine, RemoveStopsAndPurgeKeepsOnlyTheSpool) {
  auto r = Sh("systemctl enable telemetry-agent.service");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string pid = Unit("MainPID");
  Write(std::string(kSpool) + "waiting.json", "{}", fs::perms::owner_read | fs::perms::owner_write);

  r = Sh("apt-get remove -y telemetry-agent");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(Sh("test -e /proc/" + pid).status, 0) << "the agent still runs";
  EXPECT_EQ(Unit("LoadState"), "not-found");
  EXPECT_EQ(Unit("ActiveState"), "inactive");
  EXPECT_NE(Trimmed(Sh("systemctl is-enabled telemetry-agent.service").output), "enabled");
  EXPECT_FALSE(fs::exists(machine_->Path("/usr/sbin/telemetry-agent")));
  EXPECT_TRUE(fs::exists(machine_->Path(kConf))) << "the GUID must survive a remove";
  EXPECT_TRUE(fs::exists(machine_->Path(kLog)));
  EXPECT_TRUE(fs::exists(fs::symlink_status(machine_->Path(kWants))));

  r = Sh("apt-get purge -y telemetry-agent");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* gone : {kConf, kLog, "/etc/opt/ostrel/telemetry", "/var/opt/ostrel/log/telemetry", kWants}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(machine_->Path(gone)))) << gone;
  }
  EXPECT_EQ(Read(std::string(kSpool) + "waiting.json"), "{}");
}

}  // namespace
