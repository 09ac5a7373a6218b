#pragma once
// The threads that run method bodies. A worker is started whenever work arrives and none is free,
// up to the bound; past it work waits its turn. A worker with nothing to do for a while ends, so
// an idle server holds none. The pool starts, owns and joins every one of its threads.

#include <atomic>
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

// One turn of a short busy wait: lets the other hardware thread of the core run meanwhile.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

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
  void work(size_t id);
  void reap();
  std::vector<std::thread> takeEnded();  // with mu_ held

  [[nodiscard]] bool awaitTask();  // with mu_ unlocked

  const size_t max_;
  const std::chrono::milliseconds idle_time_;
  mutable std::mutex mu_;
  std::condition_variable wake_;     // a task came, or the pool ends
  std::condition_variable drained_;  // the last task ended
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  size_t idle_ = 0;                          // guarded by mu_: workers waiting for a task
  size_t busy_ = 0;                          // guarded by mu_: tasks running
  size_t spinning_ = 0;                      // guarded by mu_: workers watching for a task a while
  std::atomic<size_t> queued_{0};            // tasks_.size(), for the spinning workers
  std::chrono::steady_clock::time_point last_submit_;  // guarded by mu_
  std::chrono::nanoseconds gap_{std::chrono::seconds(1)};  // guarded by mu_: between tasks, smoothed
  bool ending_ = false;                      // guarded by mu_
  size_t next_id_ = 0;                       // guarded by mu_
  std::map<size_t, std::thread> threads_;    // guarded by mu_
  std::vector<size_t> ended_;                // guarded by mu_: workers gone idle for good, to join
};

}  // namespace platform::netrpc
