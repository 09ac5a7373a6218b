// The Debian package as built by cpack: its control data and contents, the unit inside it
// under systemd-analyze, and dpkg installing, upgrading and purging it in a throwaway root.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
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

std::string OnlyDebIn(const std::string& dir) {
  std::vector<fs::path> debs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".deb") debs.push_back(e.path());
  if (debs.size() != 1) {
    ADD_FAILURE() << "want one package in " << dir << ", found " << debs.size();
    return "/nonexistent.deb";
  }
  return debs.front();
}

// The package under test, and the same one with a higher version for upgrades.
std::string Deb() { return OnlyDebIn(Env("TA_DEB_DIR")); }
std::string NextDeb() { return OnlyDebIn(Env("TA_DEB_DIR") + "/next"); }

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
  for (const char* lib : {"libc6", "libstdc++6", "libcurl4", "libldap-2.5-0", "libssl3", "libfmt9"}) {
    EXPECT_NE(depends.find(std::string(lib) + " "), std::string::npos) << lib << " missing from: " << depends;
  }
  EXPECT_NE(Field("Recommends").find("logrotate"), std::string::npos);
}

TEST(DebPackage, HoldsExactlyTheAgentsFiles) {
  const std::map<std::string, std::string> want = {
      {"usr/sbin/telemetry-agent", "-rwxr-xr-x"},
      {"usr/bin/telemetry-agentctl", "-rwxr-xr-x"},
      {"lib/systemd/system/telemetry-agent.service", "-rw-r--r--"},
      {"usr/lib/tmpfiles.d/telemetry-agent.conf", "-rw-r--r--"},
      {"etc/logrotate.d/telemetry-agent", "-rw-r--r--"},
      {"usr/share/man/man8/telemetry-agent.8.gz", "-rw-r--r--"},
      {"usr/share/man/man1/telemetry-agentctl.1.gz", "-rw-r--r--"},
      {"usr/share/telemetry-agent/telemetry.json", "-rw-r--r--"},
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
  r = Sh("systemd-analyze verify --man=no --root=" + Quote(root.path()) + " " +
         Quote(root / "lib/systemd/system/telemetry-agent.service"));
  EXPECT_EQ(r.status, 0) << r.output;
  // Unknown keys and bad values are only warnings to verify; none may appear.
  EXPECT_EQ(r.output, "");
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
    for (const char* p : {"/etc/opt/ostrel/telemetry", "/var/opt/ostrel/log/telemetry", "/var/opt/ostrel/telemetry"}) {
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
      {"etc/opt/ostrel/telemetry/config", 0755},
      {kConfPath, 0644},
      {"usr/sbin/telemetry-agent", 0755},
      {"usr/bin/telemetry-agentctl", 0755},
  };
  for (const auto& c : cases) EXPECT_EQ(Mode(root_ / c.path), c.mode) << c.path;
  // Both keys present and empty: the agent creates the GUID and learns the opt-in itself.
  EXPECT_EQ(root_.read(kConfPath), "{\n \"opt-in\": \"\",\n \"guid\": \"\"\n}");
  EXPECT_FALSE(fs::exists(root_ / kLogPath)) << "the agent creates its log itself";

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
