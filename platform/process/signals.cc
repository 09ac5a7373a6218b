#include "platform/process/signals.h"

#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform::process {
namespace {

sem_t g_stop;
std::atomic<bool> g_queued{false};

// Only async-signal-safe calls here; a signal that finds the slot full is dropped.
extern "C" void onStopSignal(int) {
  if (!g_queued.exchange(true)) sem_post(&g_stop);
}

extern "C" void onHangup(int) {}

}  // namespace

void SubscribeStopSignals() {
  static const bool once = [] {
    sem_init(&g_stop, 0, 0);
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
  while (sem_wait(&g_stop) != 0 && errno == EINTR) {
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
