/*
 * Tells each written reply whether the caller read it. Add queues a reply and arms the timer;
 * check then asks ReadPosition how far the caller has got, settles what it can from the front of
 * the queue, and arms again while replies remain. Replies must be added in the order they were
 * written, since a later one is not looked at before those ahead of it.
 */
#include "platform/netrpc/delivery_tracker.h"

#include <algorithm>

#include "platform/log/log.h"
#include "platform/netrpc/delivery.h"

namespace platform::netrpc {
namespace {

using Clock = std::chrono::steady_clock;

// Checks start soon after a reply is written, and space out while it is not read.
constexpr std::chrono::milliseconds kFirstCheck{1};
constexpr std::chrono::milliseconds kLongestPause{100};

}  // namespace

DeliveryTracker::DeliveryTracker(Loop& loop, tcp::socket& sock, std::optional<sockdiag::Tuple> peer,
                                 std::chrono::milliseconds wait)
    : loop_(loop), sock_(sock), peer_(peer), wait_(wait), timer_(loop.io) {}

void DeliveryTracker::Add(uint64_t end, std::function<void(bool)> after_send) {
  // A reply joining others does not restart their wait.
  if (unread_.empty()) progress_ = Clock::now();
  unread_.push_back({end, std::move(after_send)});
  pause_ = kFirstCheck;
  arm(kFirstCheck);
}

void DeliveryTracker::arm(std::chrono::milliseconds after) {
  const auto at = Clock::now() + after;
  if (armed_ && at_ <= at) return;
  armed_ = true;
  at_ = at;
  timer_.expires_at(at);
  timer_.async_wait([this, keep = keep_, at](const boost::system::error_code& ec) {
    auto self = keep.lock();
    // A handler already queued when the timer moved runs without an error; its old time gives it
    // away.
    if (!self || ec || at_ != at) return;
    armed_ = false;
    check();
  });
}

void DeliveryTracker::check() {
  if (unread_.empty()) return;
  const CallerRead read =
      ReadPosition(sock_.native_handle(), peer_, written_(), loop_.diag, loop_.shared.diagnostics.load());
  if (read.failed && !loop_.diag_failing) {
    log::Printf("rpc: the kernel's socket diagnostics did not answer ({}); replies wait for their next check, and "
                "count as not delivered after {}s without an answer",
                read.failed->text(), std::chrono::duration_cast<std::chrono::seconds>(wait_).count());
  }
  if (read.asked) loop_.diag_failing = read.failed.has_value();
  const auto now = Clock::now();
  // A lost or failed check carries position 0, so it is never progress and the wait runs on.
  if (read.position > read_) {
    read_ = read.position;
    progress_ = now;
  }
  bool told = false;
  while (!unread_.empty() && !read.lost && unread_.front().end <= read.position) {
    tell(unread_.front().after_send, true);
    unread_.pop_front();
    told = true;
  }
  while (!unread_.empty() && (read.lost || now - progress_ >= wait_)) {
    tell(unread_.front().after_send, false);
    unread_.pop_front();
    told = true;
  }
  if (!unread_.empty()) {
    // After an Add the pauses run 1, 2, 4 and so on to 64 ms, then stay at 100.
    pause_ = std::min(pause_ * 2, kLongestPause);
    arm(pause_);
  }
  // Comes last because the connection's callback may close it, which calls Clear on this same
  // queue.
  if (told && settled_) settled_();
}

void DeliveryTracker::Clear() {
  timer_.cancel();
  armed_ = false;
  for (auto& u : unread_) tell(u.after_send, false);
  unread_.clear();
}

void DeliveryTracker::tell(std::function<void(bool)>& after_send, bool delivered) {
  loop_.shared.methods.Post([f = std::move(after_send), delivered] { f(delivered); });
  after_send = nullptr;
}

}  // namespace platform::netrpc
