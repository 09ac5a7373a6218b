#pragma once
// The threads that read RPC connections and run their calls.
//
// Each open RPC connection waits in one epoll set, armed for a single readiness at a time; the
// thread that takes it reads the requests and runs the call itself, so a call costs no hand-off
// from a reading thread to a calling one. Threads are reused from call to call. The engine starts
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
  // What an armed descriptor reports to: called once per arming, on an engine thread, when the
  // descriptor is readable or hung up.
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

  // Arms fd (first: adds it) for one readiness, reported to w. The caller keeps w alive until
  // then, and closes fd only while it is not armed.
  [[nodiscard]] Status Arm(int fd, Watcher* w, bool first);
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
