#include "platform/netrpc/loop.h"

#include <algorithm>
#include <chrono>

namespace platform::netrpc {

bool CallSlots::Take(uint64_t waiter, std::function<void()> wake) {
  if (in_flight_ < max_ && line_.empty()) {
    ++in_flight_;
    return true;
  }
  line_.emplace_back(waiter, std::move(wake));
  return false;
}

void CallSlots::Give() {
  if (line_.empty()) {
    --in_flight_;
    return;
  }
  auto wake = std::move(line_.front().second);
  line_.pop_front();
  wake();  // the slot passes to it as it is
}

void CallSlots::Leave(uint64_t waiter) {
  std::erase_if(line_, [&](const auto& w) { return w.first == waiter; });
}

namespace {
// A method body of the common kind ends within tens of microseconds; for that long the loop
// waits for its result rather than sleep and be woken for it, which costs more than the wait.
constexpr std::chrono::microseconds kAwaitCompletion{100};
}  // namespace

void Loop::Run() {
  while (!io.stopped()) {
    // Sockets and results that are ready come first; only with nothing to do does the loop wait
    // a moment for a call it has just handed over, and never for one running longer.
    if (io.poll() > 0) continue;
    if (calls_running > 0 && std::chrono::steady_clock::now() - last_handed_over < kAwaitCompletion &&
        awaitCompletion())
      continue;
    io.run_one();
  }
}

void Loop::Complete(std::function<void()> done) {
  {
    std::lock_guard lock(handed_mu_);
    if (awaiting_) {
      handed_.push_back(std::move(done));
      any_handed_.store(true, std::memory_order_release);
      return;
    }
  }
  asio::post(io, std::move(done));
}

bool Loop::awaitCompletion() {
  {
    std::lock_guard lock(handed_mu_);
    awaiting_ = true;
  }
  const auto until = last_handed_over + kAwaitCompletion;
  for (unsigned spins = 0; !any_handed_.load(std::memory_order_acquire); ++spins) {
    if (spins % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    cpuRelax();
  }
  std::vector<std::function<void()>> done;
  {
    std::lock_guard lock(handed_mu_);
    awaiting_ = false;
    any_handed_.store(false, std::memory_order_relaxed);
    done.swap(handed_);
  }
  for (auto& f : done) f();
  return !done.empty();
}

}  // namespace platform::netrpc
