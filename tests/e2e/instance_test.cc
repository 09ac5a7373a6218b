// The daemon's command line, its single instance and SIGHUP, on the production binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::AgentRoot;
using e2e::LogLines;
using e2e::Process;

constexpr const char* kLog = "/var/opt/ostrel/log/telemetry/agent.log";
constexpr const char* kConf = "/etc/opt/ostrel/telemetry/config/telemetry.json";
constexpr const char* kConfBytes = R"({"opt-in":"yes"})";  // no GUID: a start would write one
constexpr const char* kFirstPause = "Unable to fetch Telemetry configuration, going to sleep for 120 seconds.";

// Every file under the agent's trees with its bytes, to show that nothing was written.
std::string TreeState() {
  std::string s;
  for (const char* top : {"/etc/opt", "/var/opt"}) {
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      s += e.path().string() + "\n";
      if (e.is_regular_file()) s += std::to_string(e.file_size()) + "\n";
    }
  }
  return s;
}

int ExitStatus(Process& p) {
  int st = p.wait(20s);
  EXPECT_TRUE(WIFEXITED(st)) << "raw status " << st;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(AgentCommandLine, AnyArgumentPrintsUsageAndStartsNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"-h"}, {"start"}, {""}, {"--version=2"}, {"--version", "--help"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    AgentRoot root;
    root.write(kConf, kConfBytes);
    const std::string before = TreeState();
    std::vector<std::string> argv{e2e::AgentBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process agent(argv, root.scratch(), "agent");
    EXPECT_EQ(ExitStatus(agent), 2);
    EXPECT_TRUE(agent.stderrText().starts_with("usage: telemetry-agent [--version]\n")) << agent.stderrText();
    EXPECT_EQ(agent.stdoutText(), "");
    EXPECT_EQ(TreeState(), before) << "no log, no GUID, nothing else";
  }
}

TEST(AgentCommandLine, VersionPrintsTheVersionOnly) {
  AgentRoot root;
  root.write(kConf, kConfBytes);
  const std::string before = TreeState();
  Process agent({e2e::AgentBinary(), "--version"}, root.scratch(), "agent");
  EXPECT_EQ(ExitStatus(agent), 0);
  EXPECT_EQ(agent.stdoutText(), std::string("telemetry-agent ") + TA_VERSION + "\n");
  EXPECT_EQ(agent.stderrText(), "");
  EXPECT_EQ(TreeState(), before);
}

// The first agent waits in its discovery pause, holding the lock; a second one must not write a
// GUID of its own, log, or wait: one line and status 1. Once the first has gone, an agent starts.
TEST(AgentInstance, SecondAgentRefusesWhileTheFirstRuns) {
  AgentRoot root;
  root.write(kConf, kConfBytes);
  auto first = std::make_unique<Process>(std::vector<std::string>{e2e::AgentBinary()}, root.scratch(), "first");
  ASSERT_TRUE(e2e::WaitForLogLine(kLog, kFirstPause, 30s)) << root.read(kLog);
  // The version line comes first on standard error, before the client setup's lines.
  auto err = LogLines(first->stderrText());
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.front(), std::string("telemetry-agent ") + TA_VERSION + " starting");

  const std::string before = TreeState();
  Process second({e2e::AgentBinary()}, root.scratch(), "second");
  EXPECT_EQ(ExitStatus(second), 1);
  EXPECT_EQ(second.stderrText(),
            "telemetry-agent: another agent is running (it holds the lock on /etc/opt/ostrel/telemetry/config); "
            "not starting\n");
  EXPECT_EQ(TreeState(), before);
  EXPECT_TRUE(first->running());

  first->signal(SIGTERM);
  first->wait(10s);
  first.reset();
  fs::remove(kLog);
  Process third({e2e::AgentBinary()}, root.scratch(), "third");
  EXPECT_TRUE(e2e::WaitForLogLine(kLog, kFirstPause, 30s)) << third.stderrText();
}

// Agents with configuration folders of their own may still share a spool (containers, bind
// mounts): the second one must not start, or both would take the same files.
TEST(AgentInstance, SecondAgentOnTheSameSpoolRefuses) {
  AgentRoot root;
  root.write(kConf, kConfBytes);
  Process first({e2e::AgentBinary()}, root.scratch(), "first");
  ASSERT_TRUE(e2e::WaitForLogLine(kLog, kFirstPause, 30s)) << root.read(kLog);
  const std::string etc = root.scratch() + "/etc-opt-2";
  fs::create_directories(etc + "/ostrel/telemetry/config");
  std::ofstream(etc + "/ostrel/telemetry/config/telemetry.json") << kConfBytes;
  const std::string before = TreeState();
  Process second({"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                  "mount --bind " + etc + " /etc/opt && exec " + e2e::AgentBinary()},
                 root.scratch(), "second");
  EXPECT_EQ(ExitStatus(second), 1);
  EXPECT_EQ(second.stderrText(), "telemetry-agent: another agent is running on the spool "
                                 "/var/opt/ostrel/telemetry/data/ (pid " +
                                     std::to_string(first.pid()) + "); not starting\n");
  EXPECT_EQ(TreeState(), before);
  EXPECT_EQ(root.read(etc + "/ostrel/telemetry/config/telemetry.json"), kConfBytes) << "no GUID written";
  EXPECT_TRUE(first.running());
}

// Fleet tools send SIGHUP; it must neither end the agent nor cut its pause short.
TEST(AgentSignals, HangupIsIgnored) {
  AgentRoot root;
  root.write(kConf, kConfBytes);
  Process agent({e2e::AgentBinary()}, root.scratch(), "agent");
  ASSERT_TRUE(e2e::WaitForLogLine(kLog, kFirstPause, 30s)) << root.read(kLog);
  const auto lines = LogLines(root.read(kLog));
  for (int i = 0; i < 3; ++i) agent.signal(SIGHUP);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(agent.running());
  EXPECT_EQ(LogLines(root.read(kLog)), lines) << "the pause went on undisturbed";
  agent.signal(SIGTERM);
  int st = agent.wait(10s);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
}

}  // namespace
