#include "platform/netrpc/workers.h"

#include <algorithm>

namespace platform::netrpc {

namespace {

// A worker whose task has run this long may be blocked: work queued meanwhile gets a new worker,
// so a method that blocks holds up what waits behind it no longer than this.
constexpr std::chrono::milliseconds kWaitForBusy{5};

size_t eagerFor(size_t max) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(max, std::max<size_t>(2, 2 * cores));
}

}  // namespace

Workers::Workers(size_t max_threads, std::chrono::milliseconds idle)
    : max_(max_threads == 0 ? 1 : max_threads), eager_(eagerFor(max_)), idle_time_(idle) {}

Workers::~Workers() {
  std::map<size_t, Worker> threads;
  std::thread watcher;
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    watcher.swap(watcher_);
  }
  watch_.notify_all();
  if (watcher.joinable()) watcher.join();
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& [id, w] : threads) w.thread.join();
}

bool Workers::wantsWorkerLocked() const { return tasks_.size() > idle_ + starting_ && threads_.size() < max_; }

void Workers::startLocked() {
  const size_t id = next_id_++;
  ++starting_;
  // Its place first: the destructor may take the map before the thread first looks.
  Worker& w = threads_[id];
  w.thread = std::thread([this, id, &w] { work(id, w); });
}

// While work waits, keeps as many workers free to take it as the pool starts eagerly, counting
// a worker whose task runs long as blocked.
void Workers::watch() {
  std::unique_lock lock(mu_);
  while (!ending_) {
    if (!wantsWorkerLocked()) {
      // Like a worker, it ends after a while with nothing to watch; the next wait starts it again.
      if (!watch_.wait_for(lock, idle_time_, [this] { return ending_ || wantsWorkerLocked(); })) {
        watcher_ended_ = true;
        return;
      }
      continue;
    }
    const auto long_ago = Clock::now() - kWaitForBusy;
    size_t blocked = 0;
    for (const auto& [id, w] : threads_) blocked += w.busy_since <= long_ago;
    if (threads_.size() < eager_ + blocked) {
      startLocked();
    } else {
      watch_.wait_for(lock, kWaitForBusy);
    }
  }
}

void Workers::Submit(std::function<void()> task) {
  reap();
  bool wake = false;
  bool watch = false;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (!wantsWorkerLocked()) {
      wake = true;
    } else if (threads_.size() < eager_) {
      startLocked();
    } else {
      if (watcher_ended_) {
        watcher_.join();  // it has let go of the lock for good
        watcher_ended_ = false;
      }
      if (!watcher_.joinable()) watcher_ = std::thread([this] { this->watch(); });
      watch = true;
    }
  }
  if (wake) wake_.notify_one();
  if (watch) watch_.notify_one();
}

void Workers::Drain() {
  std::unique_lock lock(mu_);
  drained_.wait(lock, [this] { return tasks_.empty() && busy_ == 0; });
}

size_t Workers::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void Workers::work(size_t id, Worker& me) {
  std::unique_lock lock(mu_);
  --starting_;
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
    me.busy_since = Clock::now();
    lock.unlock();
    task();
    task = nullptr;  // what the task held goes before the worker waits again
    lock.lock();
    me.busy_since = Clock::time_point::max();
    --busy_;
    if (tasks_.empty() && busy_ == 0) drained_.notify_all();
  }
}

std::vector<std::thread> Workers::takeEnded() {
  std::vector<std::thread> done;
  for (size_t id : ended_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    done.push_back(std::move(it->second.thread));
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
