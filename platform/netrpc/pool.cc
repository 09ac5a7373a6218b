#include "platform/netrpc/pool.h"

#include <malloc.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform::netrpc {

struct Pool::Core {
  Core(size_t max, std::chrono::milliseconds idle_for) : max_threads(max), idle_for(idle_for) {}

  const size_t max_threads;
  const std::chrono::milliseconds idle_for;

  mutable std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;  // guarded by mu
  size_t threads = 0;                       // guarded by mu
  size_t idle = 0;                          // guarded by mu: threads waiting for a task
  bool stopping = false;                    // guarded by mu

  void work();
  void runHere();
};

void Pool::Core::work() {
  std::unique_lock lock(mu);
  for (;;) {
    ++idle;
    wake.wait_for(lock, idle_for, [&] { return !tasks.empty() || stopping; });
    --idle;
    if (tasks.empty()) break;  // idle for long enough, or the pool is going away
    auto task = std::move(tasks.front());
    tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // whatever the task held goes before the thread waits again
    lock.lock();
  }
  bool last = --threads == 0;
  lock.unlock();
  // Each thread's allocations land in one of several malloc arenas, which keep freed pages;
  // without this the process stays many MiB above its idle size after a burst of calls.
  if (last) ::malloc_trim(0);
}

// The last resort when no thread can be started and none runs: the caller runs the tasks.
void Pool::Core::runHere() {
  std::unique_lock lock(mu);
  while (threads == 0 && !tasks.empty()) {
    auto task = std::move(tasks.front());
    tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

Pool::Pool(size_t max_threads, std::chrono::milliseconds idle)
    : core_(std::make_shared<Core>(max_threads == 0 ? 1 : max_threads, idle)) {}

Pool::~Pool() {
  std::lock_guard lock(core_->mu);
  core_->stopping = true;
  core_->wake.notify_all();
}

void Pool::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(core_->mu);
    core_->tasks.push_back(std::move(task));
    if (core_->tasks.size() <= core_->idle) {
      core_->wake.notify_one();
      return;
    }
    if (core_->threads >= core_->max_threads) return;  // the next thread to finish takes it
    ++core_->threads;
  }
  try {
    std::thread([core = core_] { core->work(); }).detach();
  } catch (const std::system_error&) {
    bool none = false;
    {
      std::lock_guard lock(core_->mu);
      none = --core_->threads == 0;
    }
    if (none) core_->runHere();
  }
}

size_t Pool::threads() const {
  std::lock_guard lock(core_->mu);
  return core_->threads;
}

}  // namespace platform::netrpc
