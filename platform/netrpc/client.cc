/*
 * Client side of RPC in the style of Go's net/rpc: gob messages over one TCP connection, opened
 * with an HTTP CONNECT. Call numbers a request, registers a promise under that number, sends and
 * blocks; a reader thread started by DialHTTP matches each reply to its promise by number, so
 * calls overlap and replies may come in any order. When the stream breaks, the reader fails
 * whatever still waits, and later calls are turned away.
 */
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <span>
#include <vector>

#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "platform/netrpc/http_front.h"
#include "platform/netrpc/client.h"
#include "platform/netrpc/socket_io.h"

namespace platform::netrpc {
namespace {

// A server that takes no byte of a request for this long is given up on.
constexpr std::chrono::seconds kWriteStall{30};

Status writeAll(int fd, const std::vector<std::string_view>& pieces) {
  // A reply is a piece or two; only one with many large fields needs room from the heap.
  constexpr size_t kOnStack = 8;
  iovec few[kOnStack];
  std::vector<iovec> many;
  if (pieces.size() > kOnStack) many.resize(pieces.size());
  const std::span<iovec> room = many.empty() ? std::span<iovec>(few) : std::span<iovec>(many);
  size_t count = 0;
  for (auto p : pieces) {
    // Empty pieces are left out, so each entry sent has bytes to go; if none has any, nothing is
    // sent and the result is success.
    if (!p.empty()) room[count++] = {const_cast<char*>(p.data()), p.size()};
  }
  const std::span<iovec> iov = room.first(count);
  size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    // The kernel refuses more than IOV_MAX entries in one call; the rest go in later rounds.
    msg.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
    // MSG_DONTWAIT turns a full send buffer into EAGAIN, so the waiting happens in poll, under a
    // limit that starts afresh each time. MSG_NOSIGNAL makes a vanished peer an error instead of a
    // SIGPIPE that could end the process.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail("write: " + Error::errnoText(errno));
      pollfd pfd{fd, POLLOUT, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kWriteStall).count()));
      if (ready == 0) return fail("write: no progress within " + std::to_string(kWriteStall.count()) + "s");
      if (ready < 0 && errno != EINTR) return fail("write: " + Error::errnoText(errno));
      continue;
    }
    // A send may stop inside a piece. With pieces of 10 and 20 bytes and n = 15, the first is
    // passed over, left becomes 5, and the second resumes at offset 5 with 15 bytes to go.
    auto left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}


// Bytes already read past the HTTP head come first, then the socket.
class SocketSource : public gob::Source {
 public:
  SocketSource(tcp::socket& sock, std::string leftover) : sock_(sock), leftover_(std::move(leftover)) {}
  // May return fewer bytes than asked for; 0 stands for the end of the stream.
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ < leftover_.size()) {
      size_t n = std::min(buf.size(), leftover_.size() - pos_);
      std::memcpy(buf.data(), leftover_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    boost::system::error_code ec;
    size_t n = sock_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec == asio::error::eof) return size_t{0};
    if (ec) return fail("read: " + errorText(ec));
    return n;
  }

 private:
  tcp::socket& sock_;
  std::string leftover_;
  size_t pos_ = 0;
};

}  // namespace

// Where both locks are needed, send_mu is taken before mu. The reader takes mu alone, so it goes
// on handing out replies while a sender is stuck in a slow write.
struct Client::State {
  asio::io_context io;
  tcp::socket sock{io};
  int fd = -1;
  std::string leftover;
  std::thread reader;

  std::mutex send_mu;
  gob::Encoder enc;   // guarded by send_mu
  uint64_t seq = 0;   // guarded by send_mu

  struct Pending {
    const gob::Type* reply;
    std::promise<Result<gob::Value>> done;
  };
  std::mutex mu;
  std::map<uint64_t, Pending> pending;  // guarded by mu
  std::optional<Error> down;            // guarded by mu

  void readLoop();
  // Setting down and emptying pending under one lock leaves no gap: a call either is in the map
  // taken here or finds down set and never waits. The first reason is kept.
  void failAll(Error why) {
    std::map<uint64_t, Pending> left;
    {
      std::lock_guard lock(mu);
      if (!down) down = why;
      left.swap(pending);
    }
    for (auto& [seq, p] : left) p.done.set_value(std::unexpected(why));
  }
};

void Client::State::readLoop() {
  SocketSource source(sock, std::move(leftover));
  // Replies carry whole telemetry documents: allow what Go allows.
  gob::Decoder dec(source, gob::Limits{.max_message = kMaxReplyMessage});
  for (;;) {
    auto head = dec.Decode(ResponseType());
    if (!head) {
      failAll(Error(head.error().is(gob::Errc::Eof) ? "unexpected EOF" : head.error().text(), Errc::Shutdown));
      return;
    }
    uint64_t seq = head->field(1).asUint();
    const std::string& error = head->field(2).asString();
    std::optional<Pending> p;
    {
      std::lock_guard lock(mu);
      if (auto it = pending.find(seq); it != pending.end()) {
        p.emplace(std::move(it->second));
        pending.erase(it);
      }
    }
    // A body follows the head even for an error or a number nobody waits for. It has to be
    // skipped, or the next head would be read from the middle of it.
    if (!p || !error.empty()) {
      if (auto st = dec.Skip(); !st) {
        if (p) p->done.set_value(std::unexpected(Error(error.empty() ? st.error().text() : error, Errc::ServerError)));
        failAll(Error(st.error().text(), Errc::Shutdown));
        return;
      }
      if (p) p->done.set_value(std::unexpected(Error(error, Errc::ServerError)));
      continue;
    }
    auto body = dec.Decode(*p->reply);
    if (!body) {
      // This call has already left pending, so failAll would not reach it; it is answered here
      // first.
      p->done.set_value(std::unexpected(Error("reading body " + body.error().text(), Errc::Shutdown)));
      failAll(Error(body.error().text(), Errc::Shutdown));
      return;
    }
    p->done.set_value(std::move(*body));
  }
}

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}

Client::~Client() { Close(); }

Result<std::unique_ptr<Client>> Client::DialHTTP(const std::string& host, uint16_t port) {
  auto st = std::make_shared<State>();
  // Used in messages only: "::1" with port 80 reads "[::1]:80", while the resolver gets the bare
  // host.
  std::string address = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                             : fmt::format("{}:{}", host, port);
  boost::system::error_code ec;
  tcp::resolver resolver(st->io);
  auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return fail(fmt::format("dial tcp {}: {}", address, errorText(ec)));
  asio::connect(st->sock, endpoints, ec);
  if (ec) return fail(fmt::format("dial tcp {}: connect: {}", address, errorText(ec)));
  st->fd = st->sock.native_handle();
  std::string connect = fmt::format("CONNECT {} HTTP/1.0\n\n", kDefaultRPCPath);
  if (auto w = writeAll(st->fd, {connect}); !w) return fail(fmt::format("dial-http tcp {}: {}", address, w.error().text()));
  std::string buf;
  size_t end = std::string::npos;
  while ((end = headEnd(buf, 0)) == std::string::npos) {
    if (buf.size() > kHeadLimit) return fail(fmt::format("dial-http tcp {}: response head too large", address));
    char chunk[4096];
    size_t n = st->sock.read_some(asio::buffer(chunk), ec);
    if (ec) return fail(fmt::format("dial-http tcp {}: unexpected EOF", address));
    buf.append(chunk, n);
  }
  // The reason keeps the status code: "HTTP/1.0 404 Not Found" gives "404 Not Found".
  std::string_view status = std::string_view(buf).substr(0, buf.find('\n'));
  if (status.ends_with('\r')) status.remove_suffix(1);
  size_t sp = status.find(' ');
  std::string_view reason = sp == std::string_view::npos ? status : status.substr(sp + 1);
  if (!status.starts_with("HTTP/1.") || reason != kConnected) {
    return fail(fmt::format("dial-http tcp {}: unexpected HTTP response: {}", address, reason));
  }
  // Bytes read past the head belong to the gob stream. They are stored before the thread starts,
  // because readLoop moves them out at once.
  st->leftover = buf.substr(end);
  st->reader = std::thread([raw = st.get()] { raw->readLoop(); });
  return std::unique_ptr<Client>(new Client(std::move(st)));
}

Result<gob::Value> Client::Call(std::string_view service_method, const gob::Type& arg_type, const gob::Value& arg,
                                const gob::Type& reply_type) {
  std::future<Result<gob::Value>> done;
  {
    // Held from numbering to the last byte written: the encoder carries state from message to
    // message, and two requests must not mix on the wire.
    std::lock_guard send_lock(state_->send_mu);
    uint64_t seq = state_->seq++;
    {
      std::lock_guard lock(state_->mu);
      if (state_->down) return fail("connection is shut down", Errc::Shutdown);
      // Registered before the request is sent, since the reply can arrive before writeAll returns.
      auto& p = state_->pending[seq];
      p.reply = &reply_type;
      done = p.done.get_future();
    }
    gob::Value head = gob::Value::Struct(2);
    head.field(0).v = std::string(service_method);
    head.field(1).v = seq;
    gob::Chunks out;
    Status st = state_->enc.Encode(RequestType(), head, out);
    if (st) st = state_->enc.Encode(arg_type, arg, out);
    if (st) st = writeAll(state_->fd, out.pieces());
    // A request encoded or written in part leaves the stream unusable for everyone. The shutdown
    // ends the reader, which then fails the other calls; this one withdraws its own entry.
    if (!st) {
      ::shutdown(state_->fd, SHUT_RDWR);
      std::lock_guard lock(state_->mu);
      state_->pending.erase(seq);
      return fail(st.error().text(), Errc::Shutdown);
    }
  }
  // Waits with send_mu released, so other threads can send meanwhile. There is no time limit: only
  // a reply or the end of the connection wakes it.
  return done.get();
}

void Client::Close() {
  if (!state_) return;
  ::shutdown(state_->fd, SHUT_RDWR);
  if (state_->reader.joinable()) state_->reader.join();
}

}  // namespace platform::netrpc
