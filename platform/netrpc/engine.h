#pragma once
// The threads that read RPC connections and run their calls.
//
// Each open RPC connection waits in one epoll set, edge-triggered, so that a call costs no system
// call to arm its socket again; the thread that takes a readiness reads the requests and runs the
// call itself, so a call costs no hand-off from a reading thread to a calling one. Threads are reused from call to call. The engine starts
// another only when none is left waiting for readiness (up to its bound), so a slow call never
// holds up the rest, and a thread with nothing to do for a while ends: with no connection open,
// an idle server holds none.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/error/error.h"

namespace platform::netrpc {

class Engine {
 public:
  // What a watched descriptor reports to, on an engine thread, each time bytes or a hang-up
  // arrive: also while an earlier report is still at work on another thread. Bytes that were
  // already there when a report began are not reported again.
  class Watcher {
   public:
    virtual void OnReadable() = 0;

   protected:
    ~Watcher() = default;
  };

  Engine(size_t max_threads, std::chrono::milliseconds idle);
  // Lets the threads end once the tasks already given have run; waits for none of them.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Adds fd to the set, reporting to w for as long as w lives; the engine holds it only weakly.
  // Bytes already there count as an arrival.
  [[nodiscard]] Status Watch(int fd, const std::shared_ptr<Watcher>& w);
  // w hears no more; called before its descriptor closes, from its destructor if need be.
  void Forget(Watcher* w);
  // Runs task on an engine thread. Past the bound it waits for a thread; nothing is dropped.
  void Submit(std::function<void()> task);
  // As Submit; on an engine thread, the task runs on that thread once its current work is done,
  // which keeps a chain of follow-ups from nesting on one stack or waking other threads.
  void Defer(std::function<void()> task);
  // While anything is held, one thread stays to wait for readiness even when idle.
  void Hold();
  void Release();

  [[nodiscard]] size_t threads() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace platform::netrpc
