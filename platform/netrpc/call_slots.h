#pragma once
// The bound on calls in flight, apart from the loop so that its users need not parse Asio.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

namespace platform::netrpc {

// The bound on calls in flight across the server. A connection with a request it may not start
// yet waits here, its further requests unread in its socket; a freed slot goes to the first in line.
class CallSlots {
 public:
  explicit CallSlots(size_t max) : max_(max == 0 ? 1 : max) {}
  // A slot, or a place in line: wake runs (posted to the loop) once a slot is the waiter's.
  [[nodiscard]] bool Take(uint64_t waiter, std::function<void()> wake);
  void Give();
  void Leave(uint64_t waiter);  // the waiter is gone; a slot already handed to it comes back by Give

 private:
  const size_t max_;
  size_t in_flight_ = 0;
  std::deque<std::pair<uint64_t, std::function<void()>>> line_;
};

}  // namespace platform::netrpc
