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

// A timed wait ends at its pause without a signal, and at once for a stop that came before it or
// during it.
TEST(StopSignals, ATimedWaitEndsAtItsPauseOrAtTheStop) {
  int status = runChild([] {
    platform::process::SubscribeStopSignals();
    if (platform::process::WaitForStopFor(std::chrono::milliseconds(20))) _exit(8);
    std::thread stopper([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kill(getpid(), SIGTERM);
    });
    const bool stopped = platform::process::WaitForStopFor(std::chrono::seconds(60));
    stopper.join();
    _exit(stopped && platform::process::WaitForStopFor(std::chrono::seconds(60)) ? 6 : 9);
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
