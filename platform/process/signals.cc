#include "platform/process/signals.h"

#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace platform::process {
namespace {

// The semaphore that wakes the waiting thread; set up before main, so that it is there before
// any signal handler can post it.
sem_t g_wake;
[[maybe_unused]] const bool g_wake_ready = [] { return sem_init(&g_wake, 0, 0) == 0; }();
std::atomic<bool> g_queued{false};

// Only async-signal-safe calls here; a signal that finds the slot full is dropped.
extern "C" void onStopSignal(int) {
  if (!g_queued.exchange(true)) sem_post(&g_wake);
}

extern "C" void onHangup(int) {}

}  // namespace

void SubscribeStopSignals() {
  static const bool once = [] {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return true;
  }();
  (void)once;
}

void WaitForStop() {
  while (!g_queued.load()) {
    while (sem_wait(&g_wake) != 0 && errno == EINTR) {
    }
  }
}

bool WaitForStopFor(std::chrono::milliseconds pause) {
  timespec until{};
  ::clock_gettime(CLOCK_REALTIME, &until);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count() + until.tv_nsec;
  until.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  until.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  for (;;) {
    if (g_queued.load()) return true;
    if (sem_timedwait(&g_wake, &until) != 0) {
      if (errno == EINTR) continue;
      return g_queued.load();  // timed out
    }
  }
}

void IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

void EndWithParent() { ::prctl(PR_SET_PDEATHSIG, SIGTERM); }

void IgnoreHangup() {
  struct sigaction sa {};
  sa.sa_handler = onHangup;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &sa, nullptr);
}

void ExitNow(int status) { ::_exit(status); }

}  // namespace platform::process
