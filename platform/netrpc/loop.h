#pragma once
// What the event loop's connections share. Everything here but the io context, the services and
// the workers is touched on the loop thread alone, so none of it needs a lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/netrpc/call_slots.h"
#include "platform/netrpc/serving.h"
#include "platform/netrpc/services.h"
#include "platform/netrpc/socket_io.h"
#include "platform/netrpc/workers.h"
#include "platform/sockdiag/sockdiag.h"

namespace platform::netrpc {

struct Loop {
  Loop(const Limits& l, const Admission& a, const Services& s, Workers& w)
      : limits(l), admission(a), services(s), workers(w), slots(l.max_calls) {}

  // The services' debug page with the admission's notes.
  [[nodiscard]] std::string DebugPage() const {
    return services.DebugPage(admission.notes ? admission.notes() : std::vector<std::string>{});
  }

  // A worker hands back what the loop is to do with a call's result.
  void Complete(std::function<void()> done) { asio::post(io, std::move(done)); }

  asio::io_context io{1};
  const Limits& limits;
  const Admission& admission;
  const Services& services;
  Workers& workers;
  CallSlots slots;
  sockdiag::PeerQuery diag;
  // Whether the kernel's socket diagnostics answered when the server began listening. Only
  // without them does a reply count as delivered once the caller's kernel has acknowledged it,
  // the mode the server announces then; with them, a query that fails counts no progress.
  bool diagnostics = true;
  bool diag_failing = false;  // the last query failed; said once per spell
  uint64_t next_id = 1;
  size_t calls_running = 0;  // method bodies on workers, across connections
  // Where every read lands first, so that a thousand idle callers hold a few bytes each rather
  // than a read's worth of room.
  std::vector<char> read_room = std::vector<char>(64 << 10);
};

}  // namespace platform::netrpc
