#include "platform/process/signals.h"

#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform::process {
namespace {

// One semaphore wakes the waiting thread for both a stop and a request for work. It is set up
// before main, since a request may come before stop signals are subscribed.
sem_t g_wake;
[[maybe_unused]] const bool g_wake_ready = [] { return sem_init(&g_wake, 0, 0) == 0; }();
std::atomic<bool> g_queued{false};
std::atomic<bool> g_work{false};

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

void WaitForStop() { WaitForStop(nullptr); }

void WaitForStop(const std::function<void()>& work) {
  for (;;) {
    while (sem_wait(&g_wake) != 0 && errno == EINTR) {
    }
    if (g_queued.load()) return;
    if (g_work.exchange(false) && work) work();
  }
}

void RequestWork() {
  if (!g_work.exchange(true)) sem_post(&g_wake);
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
