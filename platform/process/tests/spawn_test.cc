#include "platform/process/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pp = platform::process;
using namespace std::chrono_literals;

namespace {

TEST(Run, FeedsStdinWhileCapturingStdout) {
  auto out = pp::Run("/bin/cat", {}, {.stdin_data = "dummy reader"});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "dummy reader");

  // Far more than a pipe holds in both directions: only reading while writing avoids a deadlock.
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  auto echoed = pp::Run("/bin/cat", {}, {.stdin_data = big});
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_TRUE(*echoed == big);
}

TEST(Run, PassesArgumentsWithoutAShell) {
  auto out = pp::Run("/usr/bin/printf", {"%s|", "a b", "$HOME;x", "*", "`id`"});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "a b|$HOME;x|*|`id`|");
}

TEST(Run, ReportsFailuresInThePlatformStyle) {
  auto dir = std::filesystem::temp_directory_path() / ("spawn_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto not_exec = (dir / "not-executable").string();
  std::ofstream(not_exec) << "#!/bin/sh\nexit 0\n";
  ::chmod(not_exec.c_str(), 0644);

  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/bin/sh", {"-c", "exit 3"}, "exit status 3"},
      {"/bin/sh", {"-c", "echo partial; exit 1"}, "exit status 1"},
      {"/bin/sh", {"-c", "kill -KILL $$"}, "signal: killed"},
      {"/bin/sh", {"-c", "kill -TERM $$"}, "signal: terminated"},
      {"/nonexistent/tool", {}, "fork/exec /nonexistent/tool: no such file or directory"},
      {not_exec, {}, "fork/exec " + not_exec + ": permission denied"},
      // No search of PATH: a bare name is a path relative to the working directory.
      {"true", {}, "fork/exec true: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto out = pp::Run(c.path, c.args);
    ASSERT_FALSE(out) << c.path;
    EXPECT_EQ(out.error().text(), c.want);
  }
  std::filesystem::remove_all(dir);
}

TEST(Run, ChildStartsWithDefaultSignalsAndStderrDiscarded) {
  // The daemon ignores SIGPIPE and blocks its stop signals; neither may reach the tool.
  struct sigaction ignore {};
  struct sigaction old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  auto out = pp::Run("/bin/sh", {"-c", "grep -E '^Sig(Ign|Blk)' /proc/self/status; readlink /proc/self/fd/2; "
                                       "echo noise >&2"});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(out) << out.error().text();
  unsigned long long blocked = 0;
  unsigned long long ignored = 0;
  char fd2[64] = {};
  ASSERT_EQ(std::sscanf(out->c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx\n%63s", &blocked, &ignored, fd2), 3)
      << *out;
  // Only the classic signals 1-31 count: the C library keeps its own internal real-time ones.
  constexpr unsigned long long kClassic = 0x7fffffffULL;
  EXPECT_EQ(blocked & kClassic, 0u);
  EXPECT_EQ(ignored & kClassic, 0u);
  EXPECT_STREQ(fd2, "/dev/null");
  EXPECT_EQ(out->find("noise"), std::string::npos);
}

TEST(Run, InheritsEnvironmentAndWorkingDirectory) {
  ::setenv("SPAWN_TEST_VALUE", "from parent", 1);
  auto out = pp::Run("/bin/sh", {"-c", "echo \"$SPAWN_TEST_VALUE\"; pwd -P"});
  ::unsetenv("SPAWN_TEST_VALUE");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "from parent\n" + std::filesystem::current_path().string() + "\n");
}

TEST(Run, ToolThatIgnoresItsInputStillSucceeds) {
  // The tool exits before reading: the write fails with EPIPE, which must neither fail the run
  // nor end this process with SIGPIPE.
  std::string big(1 << 20, 'x');
  auto out = pp::Run("/bin/sh", {"-c", "echo done"}, {.stdin_data = big});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "done\n");
}

TEST(Run, KillsToolThatOutlivesTheLimit) {
  const std::vector<std::string> scripts = {
      "sleep 30",
      "exec >&-; sleep 30",  // closes its output early but does not end
  };
  for (const auto& script : scripts) {
    auto out = pp::Run("/bin/sh", {"-c", script}, {.stdin_data = "x", .time_limit = 300ms});
    ASSERT_FALSE(out) << script;
    EXPECT_EQ(out.error().text(), pp::RunTimedOutText("/bin/sh", 300ms));
  }
  EXPECT_EQ(pp::RunTimedOutText("/opt/x", 60s), "/opt/x: no exit within 60s, killed");
}

}  // namespace
