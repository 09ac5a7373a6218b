#pragma once
// How far the caller's process has read into what a connection wrote: the bytes written, less
// those the kernel still holds in this end's send queue and in the caller's receive queue. The
// caller is on this host, so the kernel's socket diagnostics can tell its unread bytes.

#include <cstdint>
#include <optional>

#include "platform/sockdiag/sockdiag.h"

namespace platform::netrpc {

struct CallerRead {
  bool lost = false;      // reset, or the caller's socket is gone: nothing more will be read
  uint64_t position = 0;  // bytes of the connection the caller's process has read
  // The diagnostics could not answer: position is what the caller's kernel acknowledged.
  bool estimated = false;
};

// written counts every byte written on fd since it was accepted; peer is fd's connection.
[[nodiscard]] CallerRead ReadPosition(int fd, const std::optional<sockdiag::Tuple>& peer, uint64_t written,
                                      sockdiag::PeerQuery& query);

}  // namespace platform::netrpc
