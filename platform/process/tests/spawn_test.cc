#include "platform/process/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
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

TEST(Run, ChildGetsOnlyItsStandardDescriptorsAndTheGivenStderr) {
  auto dir = std::filesystem::temp_directory_path() / ("spawn_fd_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string err_path = (dir / "stderr").string();
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(err_fd, 0);
  // Left open across exec on purpose, as a library's socket may be.
  int leaked = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaked, 0);

  pp::RunOptions options;
  options.stderr_fd = err_fd;
  auto out = pp::Run("/bin/sh", {"-c", "ls /proc/self/fd; echo to-stderr >&2"}, options);
  ::close(leaked);
  ::close(err_fd);
  ASSERT_TRUE(out) << out.error().text();
  // The shell's own listing descriptor (3, for ls's directory) shows too; nothing higher.
  std::vector<int> fds;
  for (size_t pos = 0; pos < out->size();) {
    size_t end = out->find('\n', pos);
    fds.push_back(std::stoi(out->substr(pos, end - pos)));
    pos = end + 1;
  }
  for (int fd : fds) EXPECT_LE(fd, 3) << *out;
  std::ifstream err(err_path);
  std::string line;
  std::getline(err, line);
  EXPECT_EQ(line, "to-stderr");
  std::filesystem::remove_all(dir);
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

// A grandchild that keeps standard output open ends with the tool's group at the limit; its
// pid file shows it is gone afterwards.
TEST(Run, KillsTheWholeGroupAtTheLimit) {
  auto pidfile = std::filesystem::temp_directory_path() / ("spawn_group_" + std::to_string(::getpid()));
  std::string script = "sleep 30 & echo $! > " + pidfile.string() + "; exit 0";
  auto out = pp::Run("/bin/sh", {"-c", script}, {.stdin_data = {}, .time_limit = 500ms});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), pp::RunTimedOutText("/bin/sh", 500ms));
  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  std::filesystem::remove(pidfile);
  ASSERT_GT(grandchild, 0);
  // Killed but maybe not yet reaped by init: a zombie counts as gone.
  std::string state;
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string skip;
    state.clear();
    stat >> skip >> skip >> state;
    if (state.empty() || state == "Z") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(state.empty() || state == "Z") << "grandchild " << grandchild << " still in state " << state;
}

TEST(Run, OutputOverTheCapIsAnErrorWithoutTheOutput) {
  struct Case {
    std::string script;
    bool ok;
  } cases[] = {
      {"head -c 1000 /dev/zero | tr '\\0' a", true},     // exactly the cap
      {"head -c 1001 /dev/zero | tr '\\0' a", false},    // one byte over
      {"yes secret-bytes", false},                        // a flood that would never end
  };
  for (const auto& c : cases) {
    auto out = pp::Run("/bin/sh", {"-c", c.script}, {.stdin_data = {}, .time_limit = 10s, .max_output = 1000});
    EXPECT_EQ(out.has_value(), c.ok) << c.script;
    if (!c.ok && !out) {
      EXPECT_EQ(out.error().text(), pp::OutputTooLargeText("/bin/sh", 1000));
      EXPECT_EQ(out.error().text().find("secret"), std::string::npos);
    }
  }
  EXPECT_EQ(pp::OutputTooLargeText("/opt/x", 65536), "/opt/x: more than 65536 bytes of output, killed");
}

// Each case changes one thing in a fresh root-owned tree; the check names the path at fault.
TEST(CheckOnlyRootCanChange, RefusesWhatSomeoneElseCanChange) {
  if (!pp::RunningAsRoot()) GTEST_SKIP() << "needs root to own and give away files";
  auto base = std::filesystem::temp_directory_path() / ("spawn_owner_" + std::to_string(::getpid()));
  struct Case {
    std::string why;
    std::function<void(const std::string& dir, const std::string& tool)> spoil;
    std::string want;  // suffix of the error, empty: accepted
  };
  const std::vector<Case> cases = {
      {"root-owned, 0755", [](auto&, auto&) {}, ""},
      {"group-writable", [](auto&, auto& t) { ::chmod(t.c_str(), 0775); }, "/bin/tool is writable by its group (mode 0775)"},
      {"world-writable", [](auto&, auto& t) { ::chmod(t.c_str(), 0757); }, "/bin/tool is writable by others (mode 0757)"},
      {"owned by nobody", [](auto&, auto& t) { (void)::chown(t.c_str(), 65534, 0); }, "/bin/tool is owned by uid 65534, not root"},
      {"folder writable by others", [](auto& d, auto&) { ::chmod((d + "/bin").c_str(), 0777); },
       "/bin is writable by others (mode 0777)"},
      {"sticky folder", [](auto& d, auto&) { ::chmod((d + "/bin").c_str(), 01777); }, ""},
      {"link to a writable tool",
       [](auto& d, auto& t) {
         std::filesystem::rename(t, d + "/real");
         ::chmod((d + "/real").c_str(), 0777);
         std::filesystem::create_symlink(d + "/real", t);
       },
       "/real is writable by others (mode 0777)"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base / "bin");
    ::chmod(base.c_str(), 0755);
    ::chmod((base / "bin").c_str(), 0755);
    std::string tool = (base / "bin" / "tool").string();
    std::ofstream(tool) << "#!/bin/sh\n";
    ::chmod(tool.c_str(), 0755);
    c.spoil(base.string(), tool);
    auto st = pp::CheckOnlyRootCanChange(tool);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.why << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.why;
      EXPECT_TRUE(st.error().text().ends_with(c.want)) << c.why << ": " << st.error().text();
    }
  }
  auto missing = pp::CheckOnlyRootCanChange((base / "absent").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), pp::Errc::NoSuchProgram);
  std::filesystem::remove_all(base);
}

}  // namespace
