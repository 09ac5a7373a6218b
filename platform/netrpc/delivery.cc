#include "platform/netrpc/delivery.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace platform::netrpc {

CallerRead ReadPosition(int fd, const std::optional<sockdiag::Tuple>& peer, uint64_t written,
                        sockdiag::PeerQuery& query, bool diagnostics) {
  tcp_info info{};
  socklen_t len = sizeof info;
  int unsent = 0;  // written and not yet acknowledged by the caller's kernel
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE ||
      ::ioctl(fd, SIOCOUTQ, &unsent) != 0) {
    return {.lost = true};
  }
  const uint64_t acknowledged = written - std::min<uint64_t>(written, static_cast<uint64_t>(unsent));
  if (!diagnostics) return {.position = acknowledged};
  // The addresses are taken at the accept; only a connection reset before it has none, and that
  // shows as lost above.
  if (!peer) return {};
  auto found = query.Find(*peer);
  // A caller's socket that is gone, or on its way to the time-wait table, is decided at this end:
  // a reset closes it (above); until then, no progress.
  if (!found && found.error().is(sockdiag::Errc::NotFound)) return {.asked = true};
  if (!found) return {.failed = found.error(), .asked = true};
  if (found->state == TCP_CLOSE) return {.asked = true};
  // A process that closes its socket with bytes unread resets the connection; one closed in
  // order had read everything.
  if (found->inode == 0 || found->state == TCP_TIME_WAIT) return {.position = acknowledged, .asked = true};
  return {.position = acknowledged - std::min<uint64_t>(acknowledged, found->unread), .asked = true};
}

}  // namespace platform::netrpc
