// The operating files as shipped, exercised by the real tools: logrotate rotates a live log,
// systemd-tmpfiles makes the folders, man renders the pages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "packaging/tests/shell.h"
#include "tests/support/test_support.h"

namespace {

using packagingtest::Mode;
using packagingtest::Quote;
using packagingtest::Sh;
using packagingtest::SourceDir;
using testsupport::TempDir;

constexpr const char* kShippedLogPath = "/var/opt/ostrel/log/telemetry/agent.log";

// Files as they sit in the tree: the package's own under debian/, the manual pages under packaging/.
std::string Shipped(const std::string& rel) {
  return SourceDir() + (rel.starts_with("man/") ? "/packaging/" : "/debian/") + rel;
}

// The shipped rule with only its log path moved into dir.
std::string RuleFor(const TempDir& dir) {
  std::string rule = TempDir::slurp(Shipped("telemetry-agent.logrotate"));
  auto at = rule.find(kShippedLogPath);
  EXPECT_NE(at, std::string::npos) << "the rule must name the agent's log file";
  if (at != std::string::npos) rule.replace(at, std::string(kShippedLogPath).size(), dir / "agent.log");
  dir.write("rule", rule);
  ::chmod((dir / "rule").c_str(), 0644);
  return dir / "rule";
}

void Append(int fd, const std::string& line) {
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

TEST(LogrotateRule, PassesDebugCheck) {
  TempDir dir;
  // Installed with mode 0644; a checkout may be group-writable, which logrotate refuses.
  dir.write("rule", TempDir::slurp(Shipped("telemetry-agent.logrotate")));
  ::chmod((dir / "rule").c_str(), 0644);
  auto r = Sh("logrotate -d -s " + Quote(dir / "state") + " " + Quote(dir / "rule"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("error:"), std::string::npos) << r.output;
}

// The agent holds its start-up handle for its lifetime and appends; after a rotation that
// handle must keep writing into the live file, from its start.
TEST(LogrotateRule, KeepsAppendingWriterInLiveFile) {
  TempDir dir;
  std::string rule = RuleFor(dir);
  std::string log = dir / "agent.log";
  int fd = ::open(log.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  Append(fd, "before first rotation\n");

  auto rotate = [&] { return Sh("logrotate -f -s " + Quote(dir / "state") + " " + Quote(rule)); };
  auto r = rotate();
  ASSERT_EQ(r.status, 0) << r.output;
  Append(fd, "after first rotation\n");
  EXPECT_EQ(dir.read("agent.log"), "after first rotation\n");
  EXPECT_EQ(dir.read("agent.log.1"), "before first rotation\n");

  r = rotate();
  ASSERT_EQ(r.status, 0) << r.output;
  Append(fd, "after second rotation\n");
  ::close(fd);
  EXPECT_EQ(dir.read("agent.log"), "after second rotation\n");
  EXPECT_EQ(dir.read("agent.log.1"), "after first rotation\n");
  // One rotation later, so a writer that still had the older file open has stopped.
  auto gz = Sh("gzip -dc " + Quote(dir / "agent.log.2.gz"));
  EXPECT_EQ(gz.status, 0) << gz.output;
  EXPECT_EQ(gz.output, "before first rotation\n");
}

TEST(LogrotateRule, LeavesEmptyLogAlone) {
  TempDir dir;
  std::string rule = RuleFor(dir);
  dir.write("agent.log", "");
  auto r = Sh("logrotate -f -s " + Quote(dir / "state") + " " + Quote(rule));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(std::filesystem::exists(dir / "agent.log.1"));
}

TEST(TmpfilesEntry, CreatesAgentFoldersWithModes) {
  TempDir root;
  std::filesystem::create_directories(root / "usr/lib/tmpfiles.d");
  std::filesystem::copy_file(Shipped("telemetry-agent.tmpfiles"), root / "usr/lib/tmpfiles.d/telemetry-agent.conf");
  auto r = Sh("systemd-tmpfiles --create --root=" + Quote(root.path()) + " telemetry-agent.conf");
  ASSERT_EQ(r.status, 0) << r.output;

  struct Case {
    const char* path;
    int mode;
  };
  const Case cases[] = {
      {"var/opt/ostrel/log/telemetry", 0750},
      {"var/opt/ostrel/telemetry/data", 0755},
      {"var/opt/ostrel/telemetry/claimed", 0700},
      {"etc/opt/ostrel/telemetry/config", 0755},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(std::filesystem::is_directory(root / c.path)) << c.path;
    EXPECT_EQ(Mode(root / c.path), c.mode) << c.path;
  }

  // Run again at every boot: a folder an operator loosened or tightened is put back.
  ::chmod((root / "var/opt/ostrel/telemetry/data").c_str(), 0777);
  r = Sh("systemd-tmpfiles --create --root=" + Quote(root.path()) + " telemetry-agent.conf");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Mode(root / "var/opt/ostrel/telemetry/data"), 0755);
}

TEST(ManPages, RenderWithoutWarnings) {
  for (const char* page : {"man/telemetry-agent.8", "man/telemetry-agentctl.1"}) {
    auto r = Sh("MANWIDTH=80 man --warnings -E UTF-8 -l " + Quote(Shipped(page)) + " >/dev/null");
    EXPECT_EQ(r.status, 0) << page << "\n" << r.output;
    EXPECT_EQ(r.output, "") << page;
  }
}

// Examples an operator copies must come out as written: roff takes quotes and backslashes as
// its own, so a page can be free of warnings and still show something else.
TEST(ManPages, ShowExamplesLiterally) {
  struct Case {
    const char* page;
    const char* text;
  } cases[] = {
      {"man/telemetry-agent.8", R"({"opt-in": "", "guid": ""})"},
      {"man/telemetry-agent.8", R"({"Asi": {"agtport": "8000"}})"},
      {"man/telemetry-agent.8", "cp /usr/share/telemetry-agent/telemetry.json /etc/opt/ostrel/telemetry/config/"},
      {"man/telemetry-agent.8", "telemetry-agent --version"},
  };
  for (const auto& c : cases) {
    auto r = Sh("MANWIDTH=200 man -E UTF-8 -l " + Quote(Shipped(c.page)) + " 2>&1");
    ASSERT_EQ(r.status, 0) << c.page << "\n" << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << c.page << " does not show: " << c.text << "\n" << r.output;
  }
}

}  // namespace
