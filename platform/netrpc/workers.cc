#include "platform/netrpc/workers.h"

namespace platform::netrpc {

Workers::Workers(size_t max_threads, std::chrono::milliseconds idle)
    : max_(max_threads == 0 ? 1 : max_threads), idle_time_(idle) {}

Workers::~Workers() {
  std::map<size_t, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& [id, t] : threads) t.join();
}

void Workers::Submit(std::function<void()> task) {
  reap();
  bool start = false;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    // Every task must find a free worker at once, or a blocked one would hold up the rest.
    if (tasks_.size() > idle_ && threads_.size() < max_) {
      const size_t id = next_id_++;
      threads_.emplace(id, std::thread([this, id] { work(id); }));
      start = true;
    }
    wake = !start;
  }
  if (wake) wake_.notify_one();
}

void Workers::Drain() {
  std::unique_lock lock(mu_);
  drained_.wait(lock, [this] { return tasks_.empty() && busy_ == 0; });
}

size_t Workers::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void Workers::work(size_t id) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (ending_) return;
      ++idle_;
      const bool woken = wake_.wait_for(lock, idle_time_, [this] { return !tasks_.empty() || ending_; });
      --idle_;
      if (!woken) {
        // A worker that ends joins the one that ended before it; it is joined in turn by the
        // next to end, the next Submit or the destructor. So at most one ended thread waits.
        std::vector<std::thread> before = takeEnded();
        if (threads_.contains(id)) ended_.push_back(id);
        lock.unlock();
        for (auto& t : before) t.join();
        return;
      }
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    ++busy_;
    lock.unlock();
    task();
    task = nullptr;  // what the task held goes before the worker waits again
    lock.lock();
    --busy_;
    if (tasks_.empty() && busy_ == 0) drained_.notify_all();
  }
}

std::vector<std::thread> Workers::takeEnded() {
  std::vector<std::thread> done;
  for (size_t id : ended_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    done.push_back(std::move(it->second));
    threads_.erase(it);
  }
  ended_.clear();
  return done;
}

void Workers::reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done = takeEnded();
  }
  for (auto& t : done) t.join();
}

}  // namespace platform::netrpc
