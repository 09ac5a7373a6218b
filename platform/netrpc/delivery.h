#pragma once
// How far the caller's process has read into what a connection wrote: the bytes written, less
// those the kernel still holds in this end's send queue and in the caller's receive queue. The
// caller is on this host, so the kernel's socket diagnostics can tell its unread bytes.

#include <cstdint>
#include <optional>

#include "platform/error/error.h"
#include "platform/sockdiag/sockdiag.h"

namespace platform::netrpc {

struct CallerRead {
  bool lost = false;      // reset, or the caller's socket is gone: nothing more will be read
  uint64_t position = 0;  // bytes of the connection the caller's process has read
  // The diagnostics were asked and failed this time: no progress is counted, and the next check
  // asks again. A reply never counts as read on a failed query.
  std::optional<Error> failed = std::nullopt;
  bool asked = false;  // the diagnostics were asked (and answered, unless failed)
};

// written counts every byte written on fd since it was accepted; peer is fd's connection.
// diagnostics: whether they answered when the server began listening. Without them position is
// what the caller's kernel acknowledged, the mode the server announced then.
[[nodiscard]] CallerRead ReadPosition(int fd, const std::optional<sockdiag::Tuple>& peer, uint64_t written,
                                      sockdiag::PeerQuery& query, bool diagnostics);

}  // namespace platform::netrpc
