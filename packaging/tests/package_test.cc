// The Debian package as dpkg-buildpackage builds it: its control data and contents, lintian and
// hardening-check on it, its debug symbols, the unit inside it under systemd-analyze, and dpkg
// installing, upgrading and purging it in a throwaway root. Under a real systemd: machine_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "packaging/tests/shell.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using packagingtest::Env;
using packagingtest::Mode;
using packagingtest::Quote;
using packagingtest::Sh;
using packagingtest::SourceDir;
using testsupport::TempDir;

constexpr const char* kConfPath = "etc/opt/ostrel/telemetry/config/telemetry.json";
constexpr const char* kLogPath = "var/opt/ostrel/log/telemetry/agent.log";
constexpr const char* kSpoolDir = "var/opt/ostrel/telemetry/data";
constexpr const char* kLogrotateRule = "etc/logrotate.d/telemetry-agent";

// The one package in dir whose name starts with `name` and a "_".
std::string OnlyDebIn(const std::string& dir, const std::string& name = "telemetry-agent") {
  std::vector<fs::path> debs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".deb" && e.path().filename().string().starts_with(name + "_"))
      debs.push_back(e.path());
  if (debs.size() != 1) {
    ADD_FAILURE() << "want one package in " << dir << ", found " << debs.size();
    return "/nonexistent.deb";
  }
  return debs.front();
}

// The package under test, and the same one with a higher version for upgrades.
std::string Deb() { return OnlyDebIn(Env("TA_DEB_DIR")); }
std::string NextDeb() { return OnlyDebIn(Env("TA_DEB_DIR") + "/next"); }
std::string DbgsymDeb() { return OnlyDebIn(Env("TA_DEB_DIR"), "telemetry-agent-dbgsym"); }

// The package's files unpacked, for the checks that run programs on them.
class Unpacked {
 public:
  explicit Unpacked(const std::string& deb) {
    auto r = Sh("dpkg-deb -x " + Quote(deb) + " " + Quote(dir_.path()));
    EXPECT_EQ(r.status, 0) << r.output;
  }
  [[nodiscard]] std::string operator/(const std::string& rel) const { return dir_ / rel; }
  [[nodiscard]] const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

std::string Field(const std::string& name) {
  auto r = Sh("dpkg-deb --field " + Quote(Deb()) + " " + name);
  EXPECT_EQ(r.status, 0) << r.output;
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

// Path (without the leading "./") to permission text, for files and links only.
std::map<std::string, std::string> PackagedFiles() {
  auto r = Sh("dpkg-deb --contents " + Quote(Deb()));
  EXPECT_EQ(r.status, 0) << r.output;
  std::map<std::string, std::string> files;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string perms, owner, size, date, time, path;
    f >> perms >> owner >> size >> date >> time >> path;
    if (perms.empty() || perms[0] == 'd') continue;
    EXPECT_EQ(owner, "root/root") << path;
    files[path.substr(2)] = perms;
  }
  return files;
}

TEST(DebPackage, NamesItselfAndItsRuntimeLibraries) {
  EXPECT_EQ(Field("Package"), "telemetry-agent");
  EXPECT_EQ(Field("Section"), "admin");
  EXPECT_EQ(Field("Architecture") + "\n", Sh("dpkg --print-architecture").output);
  std::string depends = Field("Depends");
  EXPECT_EQ(Field("Maintainer").find("localhost"), std::string::npos);
  for (const char* lib : {"libc6", "libstdc++6", "libcurl4", "libldap-2.5-0", "libssl3", "libfmt9"}) {
    EXPECT_NE(depends.find(std::string(lib) + " "), std::string::npos) << lib << " missing from: " << depends;
  }
  EXPECT_NE(Field("Recommends").find("logrotate"), std::string::npos);
}

TEST(DebPackage, HoldsExactlyTheAgentsFiles) {
  const std::map<std::string, std::string> want = {
      {"usr/sbin/telemetry-agent", "-rwxr-xr-x"},
      {"usr/libexec/telemetry-agent/telemetry-agent-net", "-rwxr-xr-x"},
      {"usr/bin/telemetry-agentctl", "-rwxr-xr-x"},
      {"lib/systemd/system/telemetry-agent.service", "-rw-r--r--"},
      {"usr/lib/tmpfiles.d/telemetry-agent.conf", "-rw-r--r--"},
      {"etc/logrotate.d/telemetry-agent", "-rw-r--r--"},
      {"usr/share/man/man8/telemetry-agent.8.gz", "-rw-r--r--"},
      {"usr/share/man/man1/telemetry-agentctl.1.gz", "-rw-r--r--"},
      {"usr/share/telemetry-agent/telemetry.json", "-rw-r--r--"},
      {"usr/share/doc/telemetry-agent/copyright", "-rw-r--r--"},
      {"usr/share/doc/telemetry-agent/changelog.gz", "-rw-r--r--"},
      {"usr/share/lintian/overrides/telemetry-agent", "-rw-r--r--"},
  };
  EXPECT_EQ(PackagedFiles(), want);
}

// The agent rewrites its configuration file, so only the static files under /etc are
// conffiles; the configuration file itself is not shipped at all.
TEST(DebPackage, MarksEveryShippedEtcFileAsConffile) {
  auto r = Sh("dpkg-deb --info " + Quote(Deb()) + " conffiles");
  ASSERT_EQ(r.status, 0) << r.output;
  std::set<std::string> conffiles;
  std::istringstream in(r.output);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) conffiles.insert(l);
  std::set<std::string> etc;
  for (const auto& [path, perms] : PackagedFiles())
    if (path.starts_with("etc/")) etc.insert("/" + path);
  EXPECT_EQ(conffiles, etc);
  EXPECT_EQ(conffiles.count(std::string("/") + kConfPath), 0u);
}

TEST(DebPackage, RunsItsMaintainerScriptsThroughPosixShell) {
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    TempDir dir;
    auto r = Sh("dpkg-deb --info " + Quote(Deb()) + " " + script + " > " + Quote(dir / script));
    ASSERT_EQ(r.status, 0) << script << r.output;
    auto check = Sh("sh -n " + Quote(dir / script));
    EXPECT_EQ(check.status, 0) << script << check.output;
    EXPECT_TRUE(dir.read(script).starts_with("#!/bin/sh\n")) << script;
  }
}

// The service is started and stopped only through deb-systemd-invoke, which asks policy-rc.d,
// so an image build that forbids starts is obeyed.
TEST(DebPackage, ControlsTheServiceOnlyThroughInvokeRcHelpers) {
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    auto r = Sh("dpkg-deb --info " + Quote(Deb()) + " " + script);
    ASSERT_EQ(r.status, 0) << r.output;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
      auto text = line.find_first_not_of(" \t");
      if (line.find("systemctl ") == std::string::npos || line[text] == '#') continue;
      // Reloading the unit files is no start or stop; policy-rc.d has no say in it.
      EXPECT_NE(line.find("daemon-reload"), std::string::npos) << script << ": " << line;
    }
  }
  auto prerm = Sh("dpkg-deb --info " + Quote(Deb()) + " prerm").output;
  EXPECT_NE(prerm.find("deb-systemd-invoke stop telemetry-agent.service"), std::string::npos) << prerm;
  auto postinst = Sh("dpkg-deb --info " + Quote(Deb()) + " postinst").output;
  EXPECT_NE(postinst.find("deb-systemd-invoke try-restart 'telemetry-agent.service'"), std::string::npos) << postinst;
  EXPECT_EQ(postinst.find("deb-systemd-invoke start"), std::string::npos) << postinst;
}

TEST(DebPackage, LintianReportsNoErrorsOrWarnings) {
  auto r = Sh("lintian --fail-on error,warning " + Quote(Deb()) + " " + Quote(DbgsymDeb()));
  // Informational tags may stay; every E: or W: must be fixed or overridden with its reason.
  EXPECT_EQ(r.status, 0) << r.output;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    EXPECT_FALSE(line.starts_with("E:") || line.starts_with("W:")) << line;
  }
}

constexpr const char* kBinaries[] = {"usr/sbin/telemetry-agent", "usr/libexec/telemetry-agent/telemetry-agent-net",
                                     "usr/bin/telemetry-agentctl"};

// Control-flow protection is not asked for: no program of this release has it, as the C start
// files lack its mark (hardening-check reports "no" for /usr/bin/ls too). The helper is built
// with the same flags, but every fortifiable call in it has a size the compiler proves, so no
// checked variant is emitted and hardening-check cannot see fortification there; the two others
// show that the flags reach the build.
TEST(DebPackage, BinariesPassHardeningCheck) {
  Unpacked files(Deb());
  for (const char* bin : kBinaries) {
    const bool helper = std::string_view(bin).ends_with("telemetry-agent-net");
    auto r = Sh(std::string("hardening-check --nocfprotection ") + (helper ? "--nofortify " : "") + Quote(files / bin));
    EXPECT_EQ(r.status, 0) << r.output;
  }
}

// A crash in the field can be read: each stripped binary's build ID names a file in the
// -dbgsym package.
TEST(DebPackage, DebugSymbolsOfEveryBinaryAreInTheDbgsymPackage) {
  Unpacked files(Deb());
  Unpacked debug(DbgsymDeb());
  for (const char* bin : kBinaries) {
    auto id = Sh("readelf -n " + Quote(files / bin) + " | sed -n 's/^ *Build ID: *//p'");
    ASSERT_EQ(id.status, 0) << id.output;
    while (!id.output.empty() && id.output.back() == '\n') id.output.pop_back();
    ASSERT_GT(id.output.size(), 2u) << bin << " has no build ID";
    auto symbols = Sh("readelf -S " + Quote(files / bin) + " 2>/dev/null | grep -c '\\.symtab'");
    EXPECT_EQ(symbols.output, "0\n") << bin << " is not stripped";
    std::string dbg = debug / ("usr/lib/debug/.build-id/" + id.output.substr(0, 2) + "/" + id.output.substr(2) + ".debug");
    EXPECT_TRUE(fs::exists(dbg)) << bin << ": no " << dbg;
    auto info = Sh("readelf -S " + Quote(dbg) + " 2>/dev/null | grep -c '\\.debug_info'");
    EXPECT_EQ(info.output, "1\n") << dbg;
  }
}

TEST(DebPackage, AgentReportsThePackagesVersion) {
  Unpacked files(Deb());
  auto r = Sh(Quote(files / "usr/sbin/telemetry-agent") + " --version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "telemetry-agent " + Field("Version") + "\n");
}

// check finds the network helper where the package put it, as the agent does.
TEST(DebPackage, CheckFindsThePackagedNetworkHelper) {
  Unpacked files(Deb());
  auto r = Sh(Quote(files / "usr/bin/telemetry-agentctl") + " check --json");
  const std::string want = "{\"check\":\"network helper\",\"status\":\"ok\",\"found\":\"" +
                           files / "usr/libexec/telemetry-agent/telemetry-agent-net" + " runs\"}";
  EXPECT_NE(r.output.find(want), std::string::npos) << r.output;
}

// The packaged unit, checked against the packaged binary and the system's own units.
TEST(SystemdUnit, PassesVerifyAgainstPackagedFiles) {
  TempDir root;
  auto r = Sh("dpkg-deb -x " + Quote(Deb()) + " " + Quote(root.path()));
  ASSERT_EQ(r.status, 0) << r.output;
  fs::create_directories(root / "usr/lib/systemd/system");
  for (const auto& e : fs::directory_iterator("/lib/systemd/system")) {
    if (!e.is_regular_file() && !e.is_symlink()) continue;
    fs::copy(e.path(), root / ("usr/lib/systemd/system/" + e.path().filename().string()),
             fs::copy_options::copy_symlinks | fs::copy_options::skip_existing);
  }
  // ExecStopPost runs the shell, which verify looks for inside the root.
  fs::create_directories(root / "bin");
  fs::copy_file("/bin/sh", root / "bin/sh");
  r = Sh("systemd-analyze verify --man=no --root=" + Quote(root.path()) + " " +
         Quote(root / "lib/systemd/system/telemetry-agent.service"));
  EXPECT_EQ(r.status, 0) << r.output;
  // Unknown keys and bad values are only warnings to verify; none may appear.
  EXPECT_EQ(r.output, "");
}

// The value of key in the unit's text, as given last; "" when absent.
std::string UnitValue(const std::string& unit, const std::string& key) {
  std::string value;
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + "=")) value = line.substr(key.size() + 1);
  return value;
}

std::string PackagedUnit() {
  Unpacked files(Deb());
  return TempDir::slurp(files / "lib/systemd/system/telemetry-agent.service");
}

TEST(SystemdUnit, ExposureIsMediumOrLess) {
  Unpacked files(Deb());
  auto r = Sh("systemd-analyze security --offline=true --threshold=50 --no-pager " +
              Quote(files / "lib/systemd/system/telemetry-agent.service"));
  EXPECT_EQ(r.status, 0) << r.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m, std::regex(R"(Overall exposure level for \S+: ([0-9.]+))"))) << r.output;
  EXPECT_LE(std::stod(m[1]), 5.0) << r.output;
}

// After status 1 or 32 the unit's ExecStopPost adds a random 0-120 s to the restart delay; any
// other end (an orderly stop, a signal) adds nothing. Run as systemd runs it ("$$" is a "$"
// for the shell), with sleep replaced by a recorder.
TEST(SystemdUnit, RestartPauseIsRandomOnlyAfterFailuresAndFitsTheStopTimeout) {
  const std::string unit = PackagedUnit();
  std::string command = UnitValue(unit, "ExecStopPost");
  ASSERT_FALSE(command.empty());
  for (size_t at; (at = command.find("$$")) != std::string::npos;) command.erase(at, 1);

  TempDir bin;
  bin.write("sleep", "#!/bin/sh\necho \"$1\" >> " + bin / "slept" + "\n");
  ::chmod((bin / "sleep").c_str(), 0755);
  auto pauses = [&](const std::string& exit_status) {
    std::filesystem::remove(bin / "slept");
    auto r = Sh("PATH=" + Quote(bin.path()) + ":$PATH EXIT_STATUS=" + exit_status + " " + command);
    EXPECT_EQ(r.status, 0) << exit_status << ": " << r.output;
    std::vector<int> got;
    std::istringstream in(bin.read("slept"));
    for (int n; in >> n;) got.push_back(n);
    return got;
  };
  for (const char* status : {"0", "2", "TERM", "INT", "HUP", "KILL"}) EXPECT_TRUE(pauses(status).empty()) << status;

  std::set<int> drawn;
  for (int i = 0; i < 20; ++i) {
    for (const char* status : {"1", "32"}) {
      auto got = pauses(status);
      ASSERT_EQ(got.size(), 1u) << status;
      EXPECT_GE(got[0], 0);
      EXPECT_LE(got[0], 120);
      drawn.insert(got[0]);
    }
  }
  EXPECT_GE(drawn.size(), 10u) << "the pause must be drawn anew each time";

  // systemd kills ExecStopPost when the stop time-out runs out.
  auto span = Sh("systemd-analyze timespan " + Quote(UnitValue(unit, "TimeoutStopSec")) + " | sed -n 's/ *μs: //p'");
  ASSERT_EQ(span.status, 0) << span.output;
  EXPECT_GE(std::stoll(span.output), 130'000'000LL) << "time-out shorter than the longest pause";
}

// dpkg installs into a root of its own and runs the maintainer scripts outside a chroot with
// DPKG_ROOT set, so the scripts must keep to that root and never touch the running system.
class DpkgRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "etc"})
      fs::create_directories(root_ / d);
    root_.write("var/lib/dpkg/status", "");
    root_.write("var/lib/dpkg/available", "");
    host_before_ = HostState();
  }
  void TearDown() override { EXPECT_EQ(HostState(), host_before_) << "the scripts touched the host"; }

  // The root has no libraries, so dependencies are not checked; stdin is closed so that a
  // conffile question fails the test instead of waiting.
  packagingtest::Outcome Dpkg(const std::string& args) {
    return Sh("dpkg --root=" + Quote(root_.path()) + " --log=/dev/null --force-script-chrootless --force-depends " +
              args + " </dev/null");
  }
  packagingtest::Outcome Install(const std::string& deb = Deb()) { return Dpkg("--install " + Quote(deb)); }
  std::string InstalledVersion() {
    auto r = Sh("dpkg-query --admindir=" + Quote(root_ / "var/lib/dpkg") + " -W -f='${Version}' telemetry-agent");
    return r.output;
  }

  static std::string HostState() {
    std::string s;
    for (const char* p : {"/etc/opt/ostrel/telemetry", "/var/opt/ostrel/log/telemetry", "/var/opt/ostrel/telemetry",
                          "/var/lib/systemd/deb-systemd-helper-enabled/telemetry-agent.service.dsh-also",
                          "/etc/systemd/system/multi-user.target.wants/telemetry-agent.service"}) {
      s += std::string(p) + (fs::exists(p) ? " present\n" : " absent\n");
    }
    return s;
  }

  TempDir root_;
  std::string host_before_;
};

TEST_F(DpkgRoot, InstallMakesFoldersAndEmptyConfiguration) {
  auto r = Install();
  ASSERT_EQ(r.status, 0) << r.output;

  struct Case {
    const char* path;
    int mode;
  };
  const Case cases[] = {
      {"var/opt/ostrel/log/telemetry", 0750},
      {kSpoolDir, 0755},
      {"var/opt/ostrel/telemetry/claimed", 0700},
      {"etc/opt/ostrel/telemetry/config", 0755},
      {kConfPath, 0644},
      {"usr/sbin/telemetry-agent", 0755},
      {"usr/libexec/telemetry-agent/telemetry-agent-net", 0755},
      {"usr/bin/telemetry-agentctl", 0755},
  };
  for (const auto& c : cases) EXPECT_EQ(Mode(root_ / c.path), c.mode) << c.path;
  // Both keys present and empty: the agent creates the GUID and learns the opt-in itself.
  EXPECT_EQ(root_.read(kConfPath), "{\n \"opt-in\": \"\",\n \"guid\": \"\"\n}");
  EXPECT_FALSE(fs::exists(root_ / kLogPath)) << "the agent creates its log itself";
  EXPECT_FALSE(fs::exists(root_ / "etc/systemd/system/multi-user.target.wants/telemetry-agent.service"))
      << "installation never enables the service";

  auto status = Dpkg("--status telemetry-agent");
  EXPECT_NE(status.output.find("Status: install ok installed"), std::string::npos) << status.output;
}

TEST_F(DpkgRoot, UpgradeAndReinstallKeepOperatorsConfiguration) {
  ASSERT_EQ(Install().status, 0);
  const std::string conf = "{\n \"opt-in\": \"yes\",\n \"guid\": \"1b4e28ba-2fa1-4d2e-883f-0016d3cca427\"\n}";
  root_.write(kConfPath, conf);
  const std::string rule = root_.read(kLogrotateRule) + "# kept by the operator\n";
  root_.write(kLogrotateRule, rule);
  const std::string before = InstalledVersion();

  // An upgrade, then a reinstall of the same version.
  for (const auto& deb : {NextDeb(), NextDeb()}) {
    auto r = Install(deb);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(root_.read(kConfPath), conf);
    EXPECT_EQ(root_.read(kLogrotateRule), rule);
  }
  EXPECT_NE(InstalledVersion(), before) << "the second package must be an upgrade";
}

TEST_F(DpkgRoot, RemoveKeepsIdentityAndPurgeKeepsOnlySpooledTelemetry) {
  ASSERT_EQ(Install().status, 0);
  root_.write(kLogPath, "2024/01/02 03:04:05 Agent started Successfully\n");
  root_.write(kLogPath + std::string(".1"), "older\n");
  root_.write(std::string(kSpoolDir) + "/waiting.json", "{}");

  auto r = Dpkg("--remove telemetry-agent");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(fs::exists(root_ / "usr/sbin/telemetry-agent"));
  EXPECT_TRUE(fs::exists(root_ / kConfPath)) << "the server GUID must survive a remove";
  EXPECT_TRUE(fs::exists(root_ / kLogrotateRule));

  r = Dpkg("--purge telemetry-agent");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* gone : {kConfPath, kLogPath, "var/opt/ostrel/log/telemetry/agent.log.1", kLogrotateRule,
                           "etc/opt/ostrel/telemetry"}) {
    EXPECT_FALSE(fs::exists(root_ / gone)) << gone;
  }
  EXPECT_EQ(root_.read(std::string(kSpoolDir) + "/waiting.json"), "{}");
}

}  // namespace
