#include "platform/netrpc/call_slots.h"

#include <algorithm>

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

}  // namespace platform::netrpc
