#pragma once
// What the kernel knows about the socket at the other end of a TCP connection on this host.
// A reply counts as delivered only once the caller's process has read it, and which user a local
// caller runs as decides what it may ask; neither shows at our end of the connection. The kernel's
// socket diagnostics (a lookup by the connection's addresses and ports) answer both: the peer
// socket's unread byte count, as `ss` shows Recv-Q, and its owner. The kernel's lookup falls back
// to a listener on the port when the connection is gone; only the exact connection counts.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace platform::sockdiag {

// Error kinds.
enum class Errc {
  NotFound,     // no such connection on this host: the peer is remote, or gone, or the kernel
                // named another socket (a listener on the caller's port, a half-open one)
  Unavailable,  // the kernel's socket diagnostics cannot answer here
};
inline constexpr std::string_view kErrcNames[] = {"NotFound", "Unavailable"};
inline constexpr ErrorDomain kErrorDomain{"sockdiag", kErrcNames};
constexpr const ErrorDomain& ErrorDomainOf(Errc) { return kErrorDomain; }

struct Endpoint {
  std::array<uint8_t, 16> addr{};  // network byte order; an IPv4 address fills the first 4 bytes
  uint16_t port = 0;               // host byte order
  bool operator==(const Endpoint&) const = default;
};

// One TCP connection as seen from one of its ends.
struct Tuple {
  int family = 0;  // AF_INET or AF_INET6, as the socket reports it (IPv4-mapped addresses stay so)
  Endpoint local;
  Endpoint remote;
  bool operator==(const Tuple&) const = default;
};

// "127.0.0.1:5000 -> 127.0.0.1:41234", "[::1]:5000 -> [::1]:41234": for error texts and logs.
[[nodiscard]] std::string TupleText(const Tuple& t);

// The addresses of a connected TCP socket. Take it while the connection is up: once it is reset
// or closed, the socket has no peer address any more (ENOTCONN).
[[nodiscard]] Result<Tuple> TupleOf(int fd);

struct PeerSocket {
  uint32_t uid = 0;     // owner of the peer socket (the user that created it)
  uint32_t unread = 0;  // bytes in its receive queue that its process has not read
  uint8_t state = 0;    // TCP state as the kernel reports it (TCP_ESTABLISHED, TCP_FIN_WAIT2, ...)
  uint64_t inode = 0;   // the socket's inode; 0 once its process closed it, and in TIME_WAIT
};
// How a peer's end shows. A peer that ended in order (FIN) is in TCP_FIN_WAIT2 until our end closes
// too, then TCP_TIME_WAIT. Once its process has closed it, the kernel keeps it in the time-wait
// table, reported with uid, unread and inode all 0: its owner is no longer known, and it holds no
// data. A process that closes with unread data resets the connection instead, and its socket is
// gone at once (Errc::NotFound). A socket on its way into the time-wait table is, for an instant, missing
// // or in TCP_CLOSE; Find asks again before it answers so, but a caller that must tell a reset from an
// orderly end confirms it at its own end (ECONNRESET).

// One netlink socket, opened on first use (after a failure, again on the next) and kept. Not for
// two threads at once: one per thread. A query never blocks: the kernel answers while the request
// is sent.
class PeerQuery {
 public:
  PeerQuery();
  ~PeerQuery();
  PeerQuery(const PeerQuery&) = delete;
  PeerQuery& operator=(const PeerQuery&) = delete;

  // The socket whose local end is t's remote end and whose remote end is t's local end, in a
  // state of a connection that was established (ESTABLISHED up to TIME_WAIT). Any other answer
  // of the kernel is Errc::NotFound: its owner is not the caller's.
  [[nodiscard]] Result<PeerSocket> Find(const Tuple& t);
  // TupleOf(fd), then Find.
  [[nodiscard]] Result<PeerSocket> Find(int fd);
  // Whether the diagnostics answer here: a lookup of this listening TCP socket by its address
  // finds it, the same socket. Errc::Unavailable with the reason when they do not.
  [[nodiscard]] Status Probe(int listening_fd);

 private:
  struct Answer {
    PeerSocket socket;
    int family = 0;
    Endpoint src, dst;  // as the kernel names the socket it found
  };
  [[nodiscard]] Status open();
  [[nodiscard]] Status probe();
  [[nodiscard]] Status probeListener(int fd, bool own);
  [[nodiscard]] Result<Answer> lookup(int family, const Endpoint& src, const Endpoint& dst);
  [[nodiscard]] static Result<PeerSocket> exact(Result<Answer> found, int family, const Endpoint& src,
                                                const Endpoint& dst);

  int fd_ = -1;
  uint32_t seq_ = 0;
};

}  // namespace platform::sockdiag
