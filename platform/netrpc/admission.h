#pragma once
// Who gets a connection, decided before one exists: the caller's user as the kernel tells it, a
// seat in the server's table of connections, and the server's Admission. A refused caller gets
// its answer and its socket is closed at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/netrpc/loop.h"

namespace platform::netrpc {

// One connection's place in the table.
struct Seat {
  Seat(std::optional<uint32_t> u, Loop& l) : uid(u), loop(l) {}
  void Touch() { active_at.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  const std::optional<uint32_t> uid;  // nullopt: the kernel could not tell
  Loop& loop;
  std::atomic<int64_t> active_at{std::chrono::steady_clock::now().time_since_epoch().count()};
  std::atomic<bool> busy{false};     // calls or replies under way
  std::atomic<bool> evicted{false};  // the table gave its place to another caller
  std::weak_ptr<Connection> conn;    // guarded by the table's lock; empty while being admitted
};

// Every connection of a server, by user. When it is full, a newcomer takes the place of the
// longest-idle connection of the user holding the most, so one user's connections can hold up
// only that user.
class Table {
 public:
  explicit Table(size_t max) : max_(max == 0 ? 1 : max) {}
  [[nodiscard]] std::shared_ptr<Seat> Take(std::optional<uint32_t> uid, Loop& loop);
  void Bind(Seat& seat, const std::shared_ptr<Connection>& conn);
  void Leave(Seat& seat);

 private:
  [[nodiscard]] Seat* victimLocked() const;
  void removeLocked(Seat& seat);

  const size_t max_;
  mutable std::mutex mu_;
  std::unordered_map<int64_t, std::unordered_set<Seat*>> by_user_;  // guarded by mu_; -1: unknown
  size_t size_ = 0;                                                 // guarded by mu_
};

// Takes an accepted socket in, on the loop that is to own it: a connection, or the refusal.
void Admit(Loop& loop, tcp::socket sock);

// Asks the admission again about every connection of the loop; closes those refused now.
void AskAgain(Loop& loop);

}  // namespace platform::netrpc
