#include "platform/netrpc/pool.h"

#include <algorithm>

namespace platform::netrpc {

Pool::Pool(size_t threads) : share_(std::max<size_t>(1, (threads == 0 ? 1 : threads) - std::max<size_t>(1, threads / 4))) {
  const size_t n = threads == 0 ? 1 : threads;
  threads_.reserve(n);
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
}

void Pool::post(Key key, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    users_[key].tasks.push_back(std::move(task));
    ++queued_;
  }
  wake_.notify_one();
}

// Users with tasks are few (one entry per uid), so each pick looks at all of them.
bool Pool::next(Key& key, std::function<void()>& task) {
  PerUser* best = nullptr;
  for (auto& [k, u] : users_) {
    if (u.tasks.empty() || (u.running >= share_ && !ending_)) continue;
    if (best == nullptr || u.served < best->served) {
      best = &u;
      key = k;
    }
  }
  if (best == nullptr) return false;
  task = std::move(best->tasks.front());
  best->tasks.pop_front();
  --queued_;
  ++best->running;
  best->served = ++grants_;
  return true;
}

void Pool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    Key key = 0;
    std::function<void()> task;
    wake_.wait(lock, [&] { return next(key, task) || (ending_ && queued_ == 0); });
    if (!task) return;
    lock.unlock();
    task();
    task = nullptr;  // what it held goes before the lock is taken again
    lock.lock();
    auto it = users_.find(key);
    if (--it->second.running == 0 && it->second.tasks.empty()) users_.erase(it);
    // A user back under its share may have tasks another thread can take now.
    if (queued_ > 0) wake_.notify_one();
  }
}

void Pool::Join() {
  std::call_once(joined_, [this] {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  });
}

}  // namespace platform::netrpc
