#pragma once
// What the event loops share, and what each one owns. A loop's own members are touched on its
// thread alone; the shared ones are guarded or atomic.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/netrpc/call_slots.h"
#include "platform/netrpc/pool.h"
#include "platform/netrpc/serving.h"
#include "platform/netrpc/services.h"
#include "platform/netrpc/socket_io.h"
#include "platform/sockdiag/sockdiag.h"

namespace platform::netrpc {

class Connection;
class Table;
struct Loop;

// Bytes of requests not yet whole, across every connection. Past the bound a connection that
// holds some reads no more, and one that holds none reads a little at a time, so a caller with a
// small request is still read while others hold the bound.
class RequestBudget {
 public:
  explicit RequestBudget(size_t max) : max_(max) {}
  [[nodiscard]] bool Over() const { return held_.load(std::memory_order_relaxed) >= max_; }
  // A connection's holding changed; true when that brought the total back under the bound.
  bool Change(size_t before, size_t after) {
    if (after >= before) {
      held_.fetch_add(after - before, std::memory_order_relaxed);
      return false;
    }
    const size_t was = held_.fetch_sub(before - after, std::memory_order_relaxed);
    return was >= max_ && was - (before - after) < max_;
  }
  [[nodiscard]] size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const size_t max_;
  std::atomic<size_t> held_{0};
};

// What every loop of one server shares.
struct Shared {
  Shared(const Limits& l, const Admission& a, const Services& s, size_t method_threads)
      : limits(l),
        admission(a),
        services(s),
        methods(method_threads),
        long_running(l.long_running_threads),
        slots(l.max_calls),
        long_slots(l.long_running_threads),
        budget(l.max_unfinished_request_bytes) {}

  [[nodiscard]] std::string DebugPage() const {
    return services.DebugPage(admission.notes ? admission.notes() : std::vector<std::string>{});
  }

  const Limits& limits;
  const Admission& admission;
  const Services& services;
  Pool methods;       // method bodies, bodies made in pieces, after_send, admission decisions
  Pool long_running;  // methods that wait on the network
  CallSlots slots;
  // Long-running calls in flight, at most one per thread of theirs: past it they wait in their
  // connections, not in the pool, and hold none of the slots quick calls need.
  CallSlots long_slots;
  RequestBudget budget;
  Table* table = nullptr;
  std::vector<Loop*> loops;
  // Whether the kernel's socket diagnostics answered when the server began listening. Only
  // without them does a reply count as delivered once the caller's kernel has acknowledged it,
  // the mode the server announces then; with them, a query that fails counts no progress.
  std::atomic<bool> diagnostics{true};
  std::atomic<uint64_t> next_id{1};
  // Calls running across the loops, and how many ever began: the server is quiet once the first
  // has stayed at zero and the second unchanged for a while.
  std::atomic<size_t> calls_running{0};
  std::atomic<uint64_t> calls_begun{0};
  std::function<void()> call_ended;  // the last running call ended
};

// One event loop on a thread of its own, owning its connections from accept to close.
struct Loop {
  explicit Loop(Shared& s) : shared(s) {}
  // Runs f on this loop.
  template <class F>
  void Post(F&& f) {
    asio::post(io, std::forward<F>(f));
  }
  // Budget-paused connections read again.
  void Resume();
  // The connection has ended: the loop lets go of it.
  void Gone(Connection* c);
  // Closing, with nothing left to wait for: the loop ends.
  void CheckIdle();

  Shared& shared;
  asio::io_context io{1};
  // Made with the loop, so that its reactor's own descriptors are made now, not at a connection's
  // first timer when the process may have run out of them.
  asio::steady_timer reactor_made{io};
  sockdiag::PeerQuery diag;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> conns;
  size_t admitting = 0;   // sockets whose admission is being decided
  bool closing = false;   // the server stops: connections end and none is taken in
  std::function<void()> idle;  // closing, and the last connection or admission is gone
  bool diag_failing = false;  // the last query failed; said once per spell
  // Where every read lands first, so that a thousand idle callers hold a few bytes each rather
  // than a read's worth of room.
  std::vector<char> read_room = std::vector<char>(64 << 10);
};

}  // namespace platform::netrpc
