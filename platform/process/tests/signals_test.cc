#include "platform/process/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// Each case runs in a child so the default actions and the one-way subscription stay contained.
int runChild(void (*body)()) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(StopSignals, DefaultActionUntilSubscribed) {
  int status = runChild([] {
    raise(SIGTERM);
    _exit(3);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(StopSignals, SignalBeforeTheWaitIsQueuedAndLaterOnesAreHarmless) {
  int status = runChild([] {
    platform::process::SubscribeStopSignals();
    raise(SIGINT);
    platform::process::WaitForStop();
    raise(SIGTERM);  // during shutdown: must not end the process
    raise(SIGINT);
    _exit(7);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(StopSignals, SignalFromAnotherProcessEndsTheWait) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    platform::process::SubscribeStopSignals();
    char c = 1;
    (void)!write(ready[1], &c, 1);
    platform::process::WaitForStop();
    _exit(5);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

// Work is asked for from other threads, also before stop signals are subscribed; each request
// is followed by a run of the work on the waiting thread, and a stop still ends the wait.
TEST(StopSignals, RequestedWorkRunsOnTheWaitingThreadUntilTheStop) {
  int status = runChild([] {
    static std::atomic<int> runs{0};
    static std::atomic<bool> elsewhere{false};
    static const std::thread::id waiter = std::this_thread::get_id();
    platform::process::RequestWork();
    platform::process::SubscribeStopSignals();
    std::thread asker([] {
      for (int i = 0; i < 200; ++i) {
        const int before = runs.load();
        platform::process::RequestWork();
        platform::process::RequestWork();  // coalesces with the one before
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (runs.load() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (runs.load() == before) _exit(8);  // a request was lost
      }
      kill(getpid(), SIGTERM);
    });
    platform::process::WaitForStop([] {
      if (std::this_thread::get_id() != waiter) elsewhere = true;
      ++runs;
    });
    asker.join();
    _exit(elsewhere ? 9 : runs.load() >= 200 ? 6 : 10);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 6);
}

// A stray SIGHUP must neither end the daemon nor interrupt its wait; a program it runs gets
// SIGHUP's default action back, as an ignored disposition would survive exec.
TEST(Hangup, IgnoredByTheDaemonButNotByProgramsItRuns) {
  int status = runChild([] {
    platform::process::IgnoreHangup();
    raise(SIGHUP);
    int child = system("kill -HUP $$; exit 0");
    _exit(WIFSIGNALED(child) && WTERMSIG(child) == SIGHUP ? 4 : 9);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 4);
}

}  // namespace
