#include "platform/sockdiag/sockdiag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::sockdiag {
namespace {

std::string endpointText(int family, const Endpoint& e) {
  char text[INET6_ADDRSTRLEN] = "?";
  ::inet_ntop(family, e.addr.data(), text, sizeof text);
  if (family == AF_INET6) return "[" + std::string(text) + "]:" + std::to_string(e.port);
  return std::string(text) + ":" + std::to_string(e.port);
}

Result<Endpoint> endpointOf(const sockaddr_storage& sa, int family) {
  Endpoint e;
  if (sa.ss_family != family) {
    return fail("address family " + std::to_string(sa.ss_family) + " beside " + std::to_string(family));
  }
  if (family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    std::memcpy(e.addr.data(), &in.sin_addr, sizeof in.sin_addr);
    e.port = ntohs(in.sin_port);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    std::memcpy(e.addr.data(), &in6.sin6_addr, sizeof in6.sin6_addr);
    e.port = ntohs(in6.sin6_port);
  }
  return e;
}

bool v4Mapped(const Endpoint& e) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(e.addr.data(), kPrefix, sizeof kPrefix) == 0;
}

Endpoint unmapped(const Endpoint& e) {
  Endpoint v4;
  std::memcpy(v4.addr.data(), e.addr.data() + 12, 4);
  v4.port = e.port;
  return v4;
}

Error unavailable(std::string_view op, int err, std::string_view what = "NETLINK_SOCK_DIAG") {
  return Error(Error::fromErrno(op, what, err).text(), Errc::Unavailable);
}

// An address as an IPv6 one, IPv4 as ::ffff:a.b.c.d: the kernel may name a dual-stack socket of
// an IPv4 connection either way.
std::array<uint8_t, 16> asV6(int family, const Endpoint& e) {
  if (family == AF_INET6) return e.addr;
  std::array<uint8_t, 16> a{};
  a[10] = a[11] = 0xff;
  std::memcpy(a.data() + 12, e.addr.data(), 4);
  return a;
}

bool same(int family_a, const Endpoint& a, int family_b, const Endpoint& b) {
  return a.port == b.port && asV6(family_a, a) == asV6(family_b, b);
}

// States of a connection that was established, up to the end of its time-wait. A listener, a
// half-open connection and a socket already closed have no caller behind them.
bool connected(uint8_t state) {
  switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_TIME_WAIT:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The kernel's answer, only when it is the connection asked for.
Result<PeerSocket> PeerQuery::exact(Result<Answer> found, int family, const Endpoint& src, const Endpoint& dst) {
  if (!found) return fail(found.error());
  if (same(found->family, found->src, family, src) && same(found->family, found->dst, family, dst) &&
      connected(found->socket.state)) {
    return found->socket;
  }
  return fail(Error("no connection " + endpointText(family, src) + " -> " + endpointText(family, dst) +
                        " on this host (the kernel named " + endpointText(found->family, found->src) + " -> " +
                        endpointText(found->family, found->dst) + " in state " +
                        std::to_string(found->socket.state) + ")",
                    Errc::NotFound));
}

std::string TupleText(const Tuple& t) {
  return endpointText(t.family, t.local) + " -> " + endpointText(t.family, t.remote);
}

Result<Tuple> TupleOf(int fd) {
  const std::string what = "fd " + std::to_string(fd);
  int protocol = 0;
  socklen_t len = sizeof protocol;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0) {
    return fail(Error::fromErrno("getsockopt", what, errno));
  }
  int family = 0;
  len = sizeof family;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len) != 0) {
    return fail(Error::fromErrno("getsockopt", what, errno));
  }
  if (protocol != IPPROTO_TCP || (family != AF_INET && family != AF_INET6)) {
    return fail(what + ": not a TCP socket");
  }
  sockaddr_storage local{}, remote{};
  len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return fail(Error::fromErrno("getsockname", what, errno));
  }
  len = sizeof remote;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len) != 0) {
    return fail(Error::fromErrno("getpeername", what, errno));
  }
  Tuple t;
  t.family = family;
  auto l = endpointOf(local, family);
  if (!l) return fail(what + ": local " + l.error().text());
  auto r = endpointOf(remote, family);
  if (!r) return fail(what + ": remote " + r.error().text());
  t.local = *l;
  t.remote = *r;
  return t;
}

PeerQuery::PeerQuery() = default;

PeerQuery::~PeerQuery() {
  if (fd_ >= 0) ::close(fd_);
}

Status PeerQuery::open() {
  if (fd_ >= 0) return {};
  // Non-blocking: the kernel queues its answer before the request's send returns, so an empty
  // queue means no answer is coming, and a thread that serves sockets is never held up.
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
  if (fd_ < 0) return fail(unavailable("socket", errno));
  if (auto ok = probe(); !ok) {
    ::close(fd_);
    fd_ = -1;
    return ok;
  }
  return {};
}

// A kernel without the TCP diagnostics answers every lookup "no such file", just as for a socket
// that is gone; only a socket known to exist tells the two apart.
Status PeerQuery::probe() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return fail(unavailable("socket", errno, "(socket diagnostics probe)"));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Status st;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    st = fail(unavailable("bind", errno, "(socket diagnostics probe)"));
  } else if (::listen(listener, 1) != 0) {
    st = fail(unavailable("listen", errno, "(socket diagnostics probe)"));
  } else {
    st = probeListener(listener, false);
  }
  ::close(listener);
  return st;
}

Status PeerQuery::Probe(int listening_fd) {
  if (auto ok = open(); !ok) return ok;
  return probeListener(listening_fd, true);
}

Status PeerQuery::probeListener(int fd, bool own) {
  const std::string what = "fd " + std::to_string(fd);
  int family = 0, listening = 0;
  socklen_t len = sizeof family;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len) != 0) return fail(Error::fromErrno("getsockopt", what, errno));
  len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) {
    return fail(Error::fromErrno("getsockopt", what, errno));
  }
  if ((family != AF_INET && family != AF_INET6) || listening == 0) return fail(what + ": not a listening TCP socket");
  sockaddr_storage sa{};
  len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail(Error::fromErrno("getsockname", what, errno));
  auto local = endpointOf(sa, family);
  if (!local) return fail(what + ": " + local.error().text());
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno("fstat", what, errno));

  auto found = lookup(family, *local, Endpoint{});
  const std::string probe = own ? "the listening socket " + endpointText(family, *local) : "a listening socket";
  if (!found && found.error().is(Errc::NotFound)) {
    return fail(Error("query NETLINK_SOCK_DIAG: the kernel does not report " + probe, Errc::Unavailable));
  }
  if (!found) return fail(found.error());
  if (found->socket.state != TCP_LISTEN || found->socket.inode != st.st_ino) {
    return fail(Error("query NETLINK_SOCK_DIAG: the kernel reports another socket for " + probe, Errc::Unavailable));
  }
  return {};
}

Result<PeerQuery::Answer> PeerQuery::lookup(int family, const Endpoint& src, const Endpoint& dst) {
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.head.nlmsg_seq = ++seq_;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0U;
  msg.req.id.idiag_sport = htons(src.port);
  msg.req.id.idiag_dport = htons(dst.port);
  std::memcpy(msg.req.id.idiag_src, src.addr.data(), sizeof msg.req.id.idiag_src);
  std::memcpy(msg.req.id.idiag_dst, dst.addr.data(), sizeof msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    if (::sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0) break;
    if (errno != EINTR) return fail(unavailable("send", errno));
  }

  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      // ENOBUFS: answers were dropped for want of room; this one may still be queued.
      if (errno == EINTR || errno == ENOBUFS) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return fail(Error("receive NETLINK_SOCK_DIAG: no answer from the kernel", Errc::Unavailable));
      }
      return fail(unavailable("receive", errno));
    }
    if (from.nl_pid != 0) continue;  // only the kernel answers
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != msg.head.nlmsg_seq) continue;  // left over from an earlier question
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
          return fail(Error("receive NETLINK_SOCK_DIAG: short error message", Errc::Unavailable));
        }
        const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (err == 0) continue;
        if (err == ENOENT) {
          return fail(Error("no socket " + endpointText(family, src) + " -> " + endpointText(family, dst) +
                                " on this host", Errc::NotFound));
        }
        return fail(unavailable("query", err));
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          return fail(Error("receive NETLINK_SOCK_DIAG: short answer", Errc::Unavailable));
        }
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        Answer a;
        a.socket.uid = d->idiag_uid;
        a.socket.unread = d->idiag_rqueue;
        a.socket.state = d->idiag_state;
        a.socket.inode = d->idiag_inode;
        a.family = d->idiag_family;
        std::memcpy(a.src.addr.data(), d->id.idiag_src, sizeof d->id.idiag_src);
        std::memcpy(a.dst.addr.data(), d->id.idiag_dst, sizeof d->id.idiag_dst);
        a.src.port = ntohs(d->id.idiag_sport);
        a.dst.port = ntohs(d->id.idiag_dport);
        return a;
      }
    }
  }
}

Result<PeerSocket> PeerQuery::Find(const Tuple& t) {
  if (t.family != AF_INET && t.family != AF_INET6) {
    return fail("address family " + std::to_string(t.family) + ": not IPv4 or IPv6");
  }
  if (auto ok = open(); !ok) return fail(ok.error());
  // A v6 socket talking to ::ffff:127.0.0.1 talks IPv4: its peer may be a v4 socket, and the kernel
  // keys the connection by the IPv4 addresses either way.
  const bool v4 = t.family == AF_INET6 && v4Mapped(t.local) && v4Mapped(t.remote);
  const int family = v4 ? AF_INET : t.family;
  const Endpoint src = v4 ? unmapped(t.remote) : t.remote;
  const Endpoint dst = v4 ? unmapped(t.local) : t.local;
  // A socket moving into the kernel's time-wait table is, for an instant, missing or reads
  // TCP_CLOSE (in about 3 of 1,000 orderly closes, polled while they happened); asking again at
  // once finds it there.
  Result<PeerSocket> found;
  for (int ask = 0; ask < 3; ++ask) {
    found = exact(lookup(family, src, dst), family, src, dst);
    if (found || !found.error().is(Errc::NotFound)) break;
  }
  return found;
}

Result<PeerSocket> PeerQuery::Find(int fd) {
  auto t = TupleOf(fd);
  if (!t) return fail(t.error());
  return Find(*t);
}

}  // namespace platform::sockdiag
