#include "platform/netrpc/call_slots.h"

#include <algorithm>

namespace platform::netrpc {

CallSlots::CallSlots(size_t max)
    : max_(max == 0 ? 1 : max), share_(std::max<size_t>(1, max_ - std::max<size_t>(1, max_ / 4))) {}

bool CallSlots::Take(uint64_t waiter, User user, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  const Key k = keyOf(user);
  PerUser& u = users_[k];
  // Free slots exist only while no one who may have one waits, so only this user's own line (its
  // earlier callers go first) or its share keeps it out.
  if (in_flight_ < max_ && u.line.empty() && u.running < share_) {
    ++in_flight_;
    ++u.running;
    u.served = ++grants_;
    return true;
  }
  u.line.emplace_back(waiter, std::move(wake));
  waiting_[waiter] = k;
  return false;
}

void CallSlots::Give(User user) {
  std::deque<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    const Key k = keyOf(user);
    auto it = users_.find(k);
    if (it != users_.end() && it->second.running > 0) {
      --it->second.running;
      --in_flight_;
      forget(k);
    }
    grant(wake);
  }
  for (auto& w : wake) w();
}

void CallSlots::Leave(uint64_t waiter) {
  std::lock_guard lock(mu_);
  auto w = waiting_.find(waiter);
  if (w == waiting_.end()) return;
  const Key k = w->second;
  waiting_.erase(w);
  PerUser& u = users_[k];
  std::erase_if(u.line, [&](const auto& e) { return e.first == waiter; });
  forget(k);
}

// Users waiting are few (one entry per uid), so each grant looks at all of them.
void CallSlots::grant(std::deque<std::function<void()>>& wake) {
  while (in_flight_ < max_) {
    PerUser* next = nullptr;
    for (auto& [k, u] : users_) {
      if (!u.line.empty() && u.running < share_ && (next == nullptr || u.served < next->served)) next = &u;
    }
    if (next == nullptr) return;
    auto [waiter, w] = std::move(next->line.front());
    next->line.pop_front();
    waiting_.erase(waiter);
    ++next->running;
    next->served = ++grants_;
    ++in_flight_;
    wake.push_back(std::move(w));
  }
}

void CallSlots::forget(Key k) {
  auto it = users_.find(k);
  if (it != users_.end() && it->second.running == 0 && it->second.line.empty()) users_.erase(it);
}

}  // namespace platform::netrpc
