#pragma once
// The threads that run method bodies. A few workers (two per core) are started as soon as work
// finds none free; past them, a task waits for a busy worker to finish, and one that has waited a
// few milliseconds gets a new worker, up to the bound. So a method that blocks holds only its own
// worker, while a steady load runs on about as many threads as cores, which take task after task
// without sleeping in between. A worker with nothing to do for a while ends, so an idle server
// holds none. The pool starts, owns and joins every one of its threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::netrpc {

class Workers {
 public:
  Workers(size_t max_threads, std::chrono::milliseconds idle);
  // Runs what was given, then joins every thread.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Submit(std::function<void()> task);
  // Waits until no task is queued or running.
  void Drain();
  [[nodiscard]] size_t threads() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Worker {
    std::thread thread;
    Clock::time_point busy_since = Clock::time_point::max();  // max while it has no task
  };

  void work(size_t id, Worker& me);
  void watch();
  void startLocked();
  [[nodiscard]] bool wantsWorkerLocked() const;
  void reap();
  std::vector<std::thread> takeEnded();  // with mu_ held

  const size_t max_;
  const size_t eager_;  // workers started without waiting
  const std::chrono::milliseconds idle_time_;
  mutable std::mutex mu_;
  std::condition_variable wake_;     // a task came, or the pool ends
  std::condition_variable drained_;  // the last task ended
  std::condition_variable watch_;    // a task waits for a busy worker, or the pool ends
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  size_t idle_ = 0;                          // guarded by mu_: workers waiting for a task
  size_t starting_ = 0;                      // guarded by mu_: started, not yet looking for a task
  std::thread watcher_;                      // guarded by mu_: started at the first wait
  bool watcher_ended_ = false;               // guarded by mu_: it ended idle, to be joined
  size_t busy_ = 0;                          // guarded by mu_: tasks running
  bool ending_ = false;                      // guarded by mu_
  size_t next_id_ = 0;                       // guarded by mu_
  std::map<size_t, Worker> threads_;         // guarded by mu_
  std::vector<size_t> ended_;                // guarded by mu_: workers gone idle for good, to join
};

}  // namespace platform::netrpc
