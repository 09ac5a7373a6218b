#pragma once
// Replies written whole, waiting for the caller's process to read them. Each is told true once the
// caller has read its last byte, and false when the connection is lost or the caller has read
// nothing more for the delivery wait: the wait runs from the caller's last progress, so a caller
// that reads a large reply slowly is not taken for one that left. Checks run only while a reply
// waits. Owned by its connection, on the connection's loop.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "platform/netrpc/loop.h"

namespace platform::netrpc {

class DeliveryTracker {
 public:
  DeliveryTracker(Loop& loop, tcp::socket& sock, std::optional<sockdiag::Tuple> peer, std::chrono::milliseconds wait);
  DeliveryTracker(const DeliveryTracker&) = delete;
  DeliveryTracker& operator=(const DeliveryTracker&) = delete;
  // keep: what keeps the owner alive while a check waits; written: the bytes written on the
  // socket so far; settled runs after a check told some.
  void Bind(std::weak_ptr<void> keep, std::function<uint64_t()> written, std::function<void()> settled) {
    keep_ = std::move(keep);
    written_ = std::move(written);
    settled_ = std::move(settled);
  }

  // The reply's last byte is byte end of the connection.
  void Add(uint64_t end, std::function<void(bool)> after_send);
  // Every reply still waiting is told it was not delivered.
  void Clear();
  [[nodiscard]] bool Empty() const { return unread_.empty(); }

 private:
  struct Unread {
    uint64_t end;
    std::function<void(bool)> after_send;
  };
  void arm(std::chrono::milliseconds after);
  void check();
  void tell(std::function<void(bool)>& after_send, bool delivered);

  Loop& loop_;
  tcp::socket& sock_;
  const std::optional<sockdiag::Tuple> peer_;
  const std::chrono::milliseconds wait_;
  std::weak_ptr<void> keep_;
  std::function<uint64_t()> written_;
  std::function<void()> settled_;
  std::deque<Unread> unread_;
  uint64_t read_ = 0;       // the caller's position at the last check
  std::chrono::steady_clock::time_point progress_;  // the caller last read more, or a reply came
  asio::steady_timer timer_;
  bool armed_ = false;
  std::chrono::steady_clock::time_point at_;
  std::chrono::milliseconds pause_{1};
};

}  // namespace platform::netrpc
