#pragma once
// The floors of bench_rpc: the agent's per-call system calls for an empty spool folder with
// nothing around them, one thread per connection, spoken either in fixed-size messages over bare
// TCP or in Go's net/rpc framing so that Go's own client can call it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/gob/gob.h"
#include "platform/netrpc/protocol.h"
#include "telemetry/rpc/codec.h"

namespace bench {

inline constexpr const char* kFloorLogFile = "/var/opt/ostrel/log/telemetry/floor.log";
// A steady-state call on the wire (type descriptions already sent): request header and argument,
// response header and reply record, in gob.
inline constexpr size_t kRequestBytes = 43;
inline constexpr size_t kResponseBytes = 45;

// How a floor server's caller frames its calls.
enum class Speech {
  kRaw,     // fixed-size messages of a steady-state call's length, no decoding at all
  kNetRpc,  // Go's net/rpc over HTTP CONNECT, so Go's own client can call it: the least any server
            // must do for that client (find the message bounds, encode the reply with the call's seq)
};

// The per-call work with nothing around it: one read and one write of a call's bytes, the log
// file opened in append mode, the spool folder listed, one log line, both closed.
class FloorServer {
 public:
  FloorServer(std::string spool, uint16_t port, Speech speech) : spool_(std::move(spool)), speech_(speech) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_, 1024) == 0;
    if (ok_) accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~FloorServer() {
    ::shutdown(listen_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    ::close(listen_);
    for (auto& t : connections_) t.join();
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connections_.emplace_back([this, fd] { speech_ == Speech::kRaw ? serve(fd) : serveNetRpc(fd); });
    }
  }
  void serve(int fd) {
    char request[kRequestBytes];
    const char response[kResponseBytes] = {};
    for (;;) {
      size_t got = 0;
      while (got < sizeof request) {
        ssize_t n = ::read(fd, request + got, sizeof request - got);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        got += size_t(n);
      }
      work();
      if (::write(fd, response, sizeof response) != ssize_t(sizeof response)) break;
    }
    ::close(fd);
  }
  // One thread per connection with blocking reads, as serve(), but in the caller's framing: the
  // HTTP head answered, then each call's messages (type definitions, then two values: header and
  // argument) taken whole from the buffer, and the reply encoded for the call's sequence number.
  // Go's client numbers a connection's calls 0, 1, 2... and waits for each, so the number is
  // counted rather than decoded.
  void serveNetRpc(int fd) {
    std::string in;
    size_t used = 0;
    const auto more = [&] {
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      in.erase(0, used);
      used = 0;
      in.append(buf, size_t(n));
      return true;
    };
    // A gob unsigned integer at `at`, or nothing while its bytes have not all arrived.
    const auto uint_at = [&](size_t& at) -> std::optional<uint64_t> {
      if (at >= in.size()) return std::nullopt;
      const auto first = uint8_t(in[at]);
      if (first < 0x80) return ++at, first;
      const size_t len = size_t(-int8_t(first));
      if (at + 1 + len > in.size()) return std::nullopt;
      uint64_t v = 0;
      for (size_t i = 0; i < len; ++i) v = v << 8 | uint8_t(in[at + 1 + i]);
      at += 1 + len;
      return v;
    };
    size_t head_end;
    while ((head_end = in.find("\n\n")) == std::string::npos) {
      if (!more()) return (void)::close(fd);
    }
    used = head_end + 2;
    constexpr std::string_view kConnected = "HTTP/1.0 200 Connected to Go RPC\n\n";
    if (::write(fd, kConnected.data(), kConnected.size()) != ssize_t(kConnected.size())) return (void)::close(fd);

    platform::gob::Encoder enc;
    const std::string method = "Handler.GetTelemetryHandler";
    for (uint64_t seq = 0;; ++seq) {
      for (int values = 0; values < 2;) {
        size_t at = used;
        const auto len = uint_at(at);
        if (!len || at + *len > in.size()) {
          if (!more()) return (void)::close(fd);
          continue;
        }
        size_t id_at = at;
        const auto id = uint_at(id_at);
        if (id && (*id & 1) == 0) ++values;  // a value's type id is positive; a definition's negative
        used = at + *len;
      }
      work();
      platform::gob::Value header = platform::gob::Value::Struct(3);
      header.field(0).v = method;
      header.field(1).v = seq;
      platform::gob::Chunks out;
      if (!enc.Encode(platform::netrpc::ResponseType(), header, out) ||
          !enc.Encode(telemetry::agent::RPCRespType(), telemetry::agent::ToValue(telemetry::agent::SuccessResp()), out)) {
        break;
      }
      const std::string bytes = out.flatten();
      if (::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) break;
    }
    ::close(fd);
  }
  static int openLog() { return ::open(kFloorLogFile, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666); }
  // As the agent does it on every call: the log path is looked at (and the file re-opened only
  // when the path names another one, which nothing does here), the spool folder is listed, and
  // the log line written.
  void work() {
    struct stat st {};
    if (::stat(kFloorLogFile, &st) != 0) std::perror("floor log");
    int dir = ::open(spool_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char entries[4096];
    while (::syscall(SYS_getdents64, dir, entries, sizeof entries) > 0) {
    }
    ::close(dir);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char line[64];
    const size_t n = std::strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S No telemetry file available\n", &local);
    if (::write(log_.load(), line, n) < 0) std::perror("floor log");
  }

  std::string spool_;
  Speech speech_;
  std::atomic<int> log_{openLog()};
  int listen_ = -1;
  bool ok_ = false;
  std::thread accepter_;
  std::vector<std::thread> connections_;  // only the accept thread adds, only the destructor joins
};

}  // namespace bench
