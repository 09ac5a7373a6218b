#pragma once

#include <chrono>

// Stop signals. Until Subscribe, SIGINT and SIGTERM keep their default action (the process ends
// at once); from then on they are queued in a one-slot queue for WaitForStop, for good.

namespace platform::process {

void SubscribeStopSignals();
// Blocks until SIGINT or SIGTERM has been queued; a signal that came before the wait counts.
void WaitForStop();
// As WaitForStop, for at most the pause: true when a stop signal came.
[[nodiscard]] bool WaitForStopFor(std::chrono::milliseconds pause);
// Writes to a peer that went away must fail with EPIPE, not end the daemon.
void IgnoreSigpipe();
// SIGHUP from then on does nothing (the daemon has nothing to reload); programs it runs get the
// default action back, since a caught signal, unlike an ignored one, is reset by exec.
void IgnoreHangup();
// SIGTERM comes once the thread that started this process has ended: a child whose starter
// waits for it thereby ends with its parent.
void EndWithParent();
// Ends the process at once with the status: no destructors run, so threads still at work are
// never left using objects torn down under them.
[[noreturn]] void ExitNow(int status);

}  // namespace platform::process
