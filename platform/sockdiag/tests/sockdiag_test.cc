#include "platform/sockdiag/sockdiag.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using platform::Result;
using platform::sockdiag::Errc;
using platform::sockdiag::PeerQuery;
using platform::sockdiag::PeerSocket;
using platform::sockdiag::Tuple;
using platform::sockdiag::TupleOf;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// How the two ends of a loopback connection are made.
struct Route {
  const char* name;
  int listen_family;
  const char* listen_addr;
  int client_family;
  const char* connect_addr;
};
const Route kRoutes[] = {
    {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
    {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
    // A dual-stack listener: both ends' addresses read as ::ffff:127.0.0.1 at the v6 sockets.
    {"IPv4-mapped, v6 caller", AF_INET6, "::", AF_INET6, "::ffff:127.0.0.1"},
    {"IPv4-mapped, v4 caller", AF_INET6, "::", AF_INET, "127.0.0.1"},
};

sockaddr_storage address(int family, const char* text, uint16_t port) {
  sockaddr_storage sa{};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(sa);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, text, &in.sin_addr), 1) << text;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, text, &in6.sin6_addr), 1) << text;
  }
  return sa;
}

socklen_t sizeOf(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

uint16_t portOf(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0) << std::strerror(errno);
  return ntohs(sa.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(sa).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(sa).sin6_port);
}

// A listener on the route's address; an invalid Fd where the host has no such address.
Fd listenOn(const Route& r) {
  Fd fd(::socket(r.listen_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fd();
  if (r.listen_family == AF_INET6) {
    int off = 0;
    EXPECT_EQ(::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
  }
  auto sa = address(r.listen_family, r.listen_addr, 0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeOf(r.listen_family)) != 0) return Fd();
  EXPECT_EQ(::listen(fd.get(), 16), 0) << std::strerror(errno);
  return fd;
}

Fd connectTo(const Route& r, uint16_t port) {
  Fd fd(::socket(r.client_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto sa = address(r.client_family, r.connect_addr, port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeOf(r.client_family)), 0)
      << std::strerror(errno);
  return fd;
}

// Our end (accepted, as the agent's) and the caller's end of one loopback connection.
struct Pair {
  Fd ours;
  Fd peer;
};

std::optional<Pair> connectPair(const Route& r) {
  Fd listener = listenOn(r);
  if (listener.get() < 0) return std::nullopt;
  Pair p;
  p.peer = connectTo(r, portOf(listener.get()));
  p.ours = Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_GE(p.ours.get(), 0) << std::strerror(errno);
  return p;
}

uint64_t inodeOf(int fd) {
  struct stat st{};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

int unreadAt(int fd) {
  int n = -1;
  EXPECT_EQ(::ioctl(fd, FIONREAD, &n), 0) << std::strerror(errno);
  return n;
}

// Liveness bound only: loopback delivers at once, but nothing here relies on how fast.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void writeAll(int fd, size_t n) {
  const std::string bytes(n, 'x');
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, bytes.data() + done, n - done);
    ASSERT_GT(w, 0) << std::strerror(errno);
    done += static_cast<size_t>(w);
  }
}

void readExactly(int fd, size_t n) {
  std::string room(n, '\0');
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, room.data() + done, n - done);
    ASSERT_GT(r, 0) << (r == 0 ? "end of stream" : std::strerror(errno));
    done += static_cast<size_t>(r);
  }
}

// The unread count is the peer process's, not the kernel's: it follows what our end writes and
// what the peer reads, on every kind of loopback address, and the socket found is the peer's.
TEST(PeerQueryTest, UnreadFollowsWritesAndReads) {
  struct Step {
    size_t write;  // by our end
    size_t read;   // then by the peer
    uint32_t unread;
  };
  const Step steps[] = {{0, 0, 0}, {1, 0, 1}, {29999, 0, 30000}, {0, 1000, 29000}, {5, 29000, 5}, {0, 5, 0}};
  PeerQuery query;
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.name);
    auto pair = connectPair(r);
    if (!pair) {
      ADD_FAILURE() << "no loopback address " << r.listen_addr;
      continue;
    }
    auto tuple = TupleOf(pair->ours.get());
    ASSERT_TRUE(tuple) << tuple.error().text();
    EXPECT_EQ(tuple->family, r.listen_family);
    uint32_t expected = 0;
    for (const Step& s : steps) {
      SCOPED_TRACE("write " + std::to_string(s.write) + ", read " + std::to_string(s.read));
      writeAll(pair->ours.get(), s.write);
      readExactly(pair->peer.get(), s.read);
      expected = s.unread;
      ASSERT_TRUE(eventually([&] { return unreadAt(pair->peer.get()) == static_cast<int>(expected); }));
      auto found = query.Find(pair->ours.get());
      ASSERT_TRUE(found) << found.error().text();
      EXPECT_EQ(found->unread, s.unread);
      EXPECT_EQ(found->state, TCP_ESTABLISHED);
      EXPECT_EQ(found->inode, inodeOf(pair->peer.get()));
      EXPECT_EQ(found->uid, 0u);
      auto byTuple = query.Find(*tuple);
      ASSERT_TRUE(byTuple) << byTuple.error().text();
      EXPECT_EQ(byTuple->unread, s.unread);
    }
    // And from the other end: the socket found is ours, which has read everything.
    auto back = query.Find(pair->peer.get());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->inode, inodeOf(pair->ours.get()));
    EXPECT_EQ(back->unread, 0u);
  }
}

// The owner is the user that created the peer socket, here a child process that set its ids first.
TEST(PeerQueryTest, UidIsThePeerSocketsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "a child can take another user's id only as root";
  const Route& r = kRoutes[0];
  Fd listener = listenOn(r);
  ASSERT_GE(listener.get(), 0);
  const uint16_t port = portOf(listener.get());
  PeerQuery query;
  for (const uint32_t uid : {0u, 65534u}) {
    SCOPED_TRACE("uid " + std::to_string(uid));
    int ready[2], hold[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      if (uid != 0 && ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      auto sa = address(AF_INET, "127.0.0.1", port);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sockaddr_in)) != 0) ::_exit(3);
      if (::write(ready[1], "r", 1) != 1) ::_exit(4);
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    Fd ours(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the child did not connect";
    auto found = query.Find(ours.get());
    ::close(hold[1]);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->uid, uid);
    EXPECT_EQ(found->state, TCP_ESTABLISHED);
    EXPECT_NE(found->inode, 0u);
  }
}

// How a peer ends shows in what is found. A peer that ends in order is in FIN_WAIT2 until our end
// closes too; once its process closed it, the kernel keeps it in the time-wait table, reported
// with uid and inode 0. A peer that closes with unread data resets the connection, and its socket
// is gone at once: Errc::NotFound, and our end reads ECONNRESET.
TEST(PeerQueryTest, ClosedPeers) {
  enum class End { kShutdownWrite, kClose };
  struct Case {
    const char* name;
    bool read_all;  // before the peer ends
    End end;
    bool found;     // else Errc::NotFound
    bool open;      // the peer's process still holds its socket (inode reported)
  };
  const Case cases[] = {
      {"half-closed after reading everything", true, End::kShutdownWrite, true, true},
      {"closed after reading everything", true, End::kClose, true, false},
      {"closed with unread data", false, End::kClose, false, false},
  };
  PeerQuery query;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = connectPair(kRoutes[0]);
    ASSERT_TRUE(pair);
    auto tuple = TupleOf(pair->ours.get());
    ASSERT_TRUE(tuple) << tuple.error().text();
    const uint64_t inode = inodeOf(pair->peer.get());
    writeAll(pair->ours.get(), 1000);
    if (c.read_all) readExactly(pair->peer.get(), 1000);
    ASSERT_TRUE(eventually([&] { return unreadAt(pair->peer.get()) == (c.read_all ? 0 : 1000); }));
    if (c.end == End::kShutdownWrite) {
      ASSERT_EQ(::shutdown(pair->peer.get(), SHUT_WR), 0);
    } else {
      pair->peer.reset();
    }

    // What our end sees: the end of the stream, or a reset.
    char b;
    const ssize_t n = ::read(pair->ours.get(), &b, 1);
    if (c.found) {
      EXPECT_EQ(n, 0);
    } else {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(errno, ECONNRESET);
    }

    if (!c.found) {
      auto gone = query.Find(*tuple);
      ASSERT_FALSE(gone) << "state " << int(gone->state);
      EXPECT_EQ(gone.error().kind(), Errc::NotFound) << gone.error().text();
      // Reset, our socket has no peer address any more: the tuple must be taken while it is up.
      auto byFd = query.Find(pair->ours.get());
      ASSERT_FALSE(byFd);
      EXPECT_NE(byFd.error().text().find("not connected"), std::string::npos) << byFd.error().text();
      continue;
    }
    // Our acknowledgement of the peer's FIN moves it on from FIN_WAIT1.
    Result<PeerSocket> found;
    ASSERT_TRUE(eventually([&] {
      found = query.Find(*tuple);
      return !found || found->state != TCP_FIN_WAIT1;
    }));
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->state, TCP_FIN_WAIT2);
    EXPECT_EQ(found->unread, 0u);
    EXPECT_EQ(found->uid, 0u);
    EXPECT_EQ(found->inode, c.open ? inode : 0u);

    // Once our end closes as well, the peer waits out TIME_WAIT, known by its addresses alone,
    // whether or not its process still holds the socket.
    pair->ours.reset();
    ASSERT_TRUE(eventually([&] {
      found = query.Find(*tuple);
      return !found || found->state != TCP_FIN_WAIT2;
    }));
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->state, TCP_TIME_WAIT);
    EXPECT_EQ(found->unread, 0u);
    EXPECT_EQ(found->inode, 0u);
  }
}

// On its way into the time-wait table the kernel briefly shows a peer that closed in order as
// missing or in TCP_CLOSE, which a caller would take for a reset. Polled as tightly as possible
// through many orderly closes, every answer is a state of the orderly path.
TEST(PeerQueryTest, OrderlyCloseNeverReadsAsGone) {
  const Route& r = kRoutes[0];
  Fd listener = listenOn(r);
  ASSERT_GE(listener.get(), 0);
  const uint16_t port = portOf(listener.get());
  PeerQuery query;
  for (int i = 0; i < 1000; ++i) {
    Fd peer = connectTo(r, port);
    Fd ours(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    auto tuple = TupleOf(ours.get());
    ASSERT_TRUE(tuple) << tuple.error().text();
    writeAll(ours.get(), 5);
    readExactly(peer.get(), 5);
    peer.reset();
    Result<PeerSocket> found;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int ask = 0;; ++ask) {
      found = query.Find(*tuple);
      if (!found || found->state != TCP_FIN_WAIT1) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "close " << i << " stays in FIN_WAIT1";
      if (ask > 100) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ASSERT_TRUE(found) << "close " << i << ": " << found.error().text();
    ASSERT_EQ(found->state, TCP_FIN_WAIT2) << "close " << i;
  }
}

TEST(PeerQueryTest, NoSuchSocket) {
  PeerQuery query;
  for (const Route& r : {kRoutes[0], kRoutes[1]}) {
    SCOPED_TRACE(r.name);
    // Two ports nothing holds: freed just now.
    uint16_t ports[2];
    for (uint16_t& port : ports) {
      Fd l = listenOn(r);
      ASSERT_GE(l.get(), 0);
      port = portOf(l.get());
    }
    auto pair = connectPair(r);
    ASSERT_TRUE(pair);
    auto t = TupleOf(pair->ours.get());
    ASSERT_TRUE(t) << t.error().text();
    t->local.port = ports[0];
    t->remote.port = ports[1];
    auto found = query.Find(*t);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), Errc::NotFound) << found.error().text();
  }
}

// Once a caller's connection is gone, the kernel's lookup of it falls back to a listener on the
// caller's address and port, owned by whoever made it (root here): that is nobody's connection,
// and never the caller's user. So is a connection of the same ports to another address.
TEST(PeerQueryTest, OnlyTheExactConnectionIsFound) {
  struct Case {
    const char* name;
    const Route& route;
    const char* listen_addr;  // of the listener on the caller's port
  };
  const Case cases[] = {
      {"IPv4 listener on the caller's address", kRoutes[0], "127.0.0.1"},
      {"IPv4 wildcard listener", kRoutes[0], "0.0.0.0"},
      {"IPv6 listener on the caller's address", kRoutes[1], "::1"},
      {"IPv6 wildcard listener", kRoutes[1], "::"},
      {"dual-stack listener, IPv4 caller", kRoutes[3], "::"},
  };
  PeerQuery query;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The caller's port is one no other socket uses (not even one in time-wait), as a port a
    // bind picks is, so that the listener below can have it once the caller is gone.
    Fd server = listenOn(c.route);
    ASSERT_GE(server.get(), 0);
    std::optional<Pair> pair(Pair{});
    pair->peer = Fd(::socket(c.route.client_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int reuse = 1;
    ASSERT_EQ(::setsockopt(pair->peer.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
    auto own = address(c.route.client_family, c.route.client_family == AF_INET ? "127.0.0.1" : "::1", 0);
    ASSERT_EQ(::bind(pair->peer.get(), reinterpret_cast<sockaddr*>(&own), sizeOf(c.route.client_family)), 0)
        << std::strerror(errno);
    auto to = address(c.route.client_family, c.route.connect_addr, portOf(server.get()));
    ASSERT_EQ(::connect(pair->peer.get(), reinterpret_cast<sockaddr*>(&to), sizeOf(c.route.client_family)), 0)
        << std::strerror(errno);
    pair->ours = Fd(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(pair->ours.get(), 0) << std::strerror(errno);
    auto tuple = TupleOf(pair->ours.get());
    ASSERT_TRUE(tuple) << tuple.error().text();
    ASSERT_TRUE(query.Find(*tuple)) << "the connection itself is found";
    const uint16_t callerPort = portOf(pair->peer.get());
    // Both ends reset (no time-wait), so the caller's port is free at once.
    const linger reset{1, 0};
    for (Fd* end : {&pair->peer, &pair->ours}) {
      ASSERT_EQ(::setsockopt(end->get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
      end->reset();
    }
    const int family = std::string_view(c.listen_addr).find(':') == std::string_view::npos ? AF_INET : AF_INET6;
    Fd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ASSERT_EQ(::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    if (family == AF_INET6) {
      const int off = 0;
      ASSERT_EQ(::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
    }
    auto sa = address(family, c.listen_addr, callerPort);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeOf(family)), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener.get(), 1), 0);

    auto found = query.Find(*tuple);
    ASSERT_FALSE(found) << "found a socket of uid " << found->uid << " in state " << int(found->state);
    EXPECT_EQ(found.error().kind(), Errc::NotFound) << found.error().text();

    // The same ports between other addresses: no such connection either.
    Tuple other = *tuple;
    if (other.family == AF_INET) other.remote.addr[3] = 2;  // 127.0.0.2
    if (other.family == AF_INET6 && other.remote.addr[10] == 0xff) other.remote.addr[15] = 2;
    if (other.family == AF_INET6 && other.remote.addr[10] != 0xff) other.remote.addr[0] = 0xfe, other.remote.addr[1] = 0x80;
    auto elsewhere = query.Find(other);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().kind(), Errc::NotFound) << elsewhere.error().text();
  }
}

// The start-up probe: a lookup of a listening socket by its address finds that very socket.
TEST(PeerQueryTest, ProbeFindsTheListener) {
  PeerQuery query;
  for (const Route& r : {kRoutes[0], kRoutes[1], kRoutes[2]}) {
    SCOPED_TRACE(r.name);
    Fd listener = listenOn(r);
    ASSERT_GE(listener.get(), 0);
    auto ok = query.Probe(listener.get());
    EXPECT_TRUE(ok) << ok.error().text();
  }
  auto pair = connectPair(kRoutes[0]);
  ASSERT_TRUE(pair);
  Fd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  for (int fd : {pair->ours.get(), unconnected.get(), -1}) {
    auto refused = query.Probe(fd);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().kind(), Errc::NotFound) << refused.error().text();
  }
}

// Descriptors that are no connected TCP socket: an error with the system's reason, of neither kind.
TEST(PeerQueryTest, NotAConnectedTcpSocket) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  Fd pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);
  Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  Fd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Fd local(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Fd listener = listenOn(kRoutes[0]);
  int closed = ::dup(pipeRead.get());
  ::close(closed);
  struct Case {
    const char* name;
    int fd;
    const char* reason;
  };
  const Case cases[] = {
      {"negative", -1, "bad file descriptor"},
      {"closed", closed, "bad file descriptor"},
      {"pipe", pipeRead.get(), "socket operation on non-socket"},
      {"UDP socket", udp.get(), "not a TCP socket"},
      {"unix socket", local.get(), "not a TCP socket"},
      {"unconnected TCP socket", unconnected.get(), "not connected"},
      {"listening TCP socket", listener.get(), "not connected"},
  };
  PeerQuery query;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = query.Find(c.fd);
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().text().find(c.reason), std::string::npos) << found.error().text();
    EXPECT_NE(found.error().kind(), Errc::NotFound);
    EXPECT_NE(found.error().kind(), Errc::Unavailable);
  }
  Tuple unix{};
  unix.family = AF_UNIX;
  auto found = query.Find(unix);
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().kind(), Errc::NotFound);
}

// Out of descriptors, the query cannot open its netlink socket: Errc::Unavailable with the reason,
// and the next query, with descriptors to spare, opens it and answers.
TEST(PeerQueryTest, UnavailableUntilItCanOpen) {
  auto pair = connectPair(kRoutes[0]);
  ASSERT_TRUE(pair);
  PeerQuery query;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto refused = query.Find(pair->ours.get());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Errc::Unavailable);
  EXPECT_NE(refused.error().text().find("too many open files"), std::string::npos) << refused.error().text();

  auto found = query.Find(pair->ours.get());
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->inode, inodeOf(pair->peer.get()));
}

}  // namespace
