#pragma once
// The bound on calls in flight, apart from the loops so that its users need not parse Asio.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace platform::netrpc {

// The bound on calls in flight across the server, shared fairly: a freed slot goes to the waiting
// user served longest ago, and within a user to its connections in the order they asked, so
// one user's flood delays that user alone. No user holds more than three quarters of the slots
// (all but one of a few), so another user's call finds one without waiting for the flood's to
// end. Callers whose user is unknown count as one user. Safe from any thread.
class CallSlots {
 public:
  using User = std::optional<uint32_t>;

  explicit CallSlots(size_t max);
  // A slot, or a place in line: wake runs (on the thread that frees the slot, outside any lock
  // here; it should post to the waiter's loop) once a slot is the waiter's. A waiter holds one
  // place in line at a time.
  [[nodiscard]] bool Take(uint64_t waiter, User user, std::function<void()> wake);
  // A slot of user's comes back.
  void Give(User user);
  // The waiter is gone; a slot already handed to it comes back by Give.
  void Leave(uint64_t waiter);

 private:
  using Key = uint64_t;  // a uid, or kUnknown
  static constexpr Key kUnknown = Key{1} << 32;
  static Key keyOf(User u) { return u ? Key{*u} : kUnknown; }
  struct PerUser {
    size_t running = 0;
    uint64_t served = 0;  // when it last got a slot, on a count of grants; 0: never
    std::deque<std::pair<uint64_t, std::function<void()>>> line;
  };
  // Hands free slots to waiting users in turn; what to wake is run after the lock is let go.
  void grant(std::deque<std::function<void()>>& wake);
  void forget(Key k);

  const size_t max_;
  const size_t share_;  // the most one user holds
  std::mutex mu_;
  size_t in_flight_ = 0;                  // guarded by mu_
  std::map<Key, PerUser> users_;          // guarded by mu_: those running or waiting
  uint64_t grants_ = 0;                   // guarded by mu_
  std::unordered_map<uint64_t, Key> waiting_;  // guarded by mu_: waiter to its user
};

}  // namespace platform::netrpc
