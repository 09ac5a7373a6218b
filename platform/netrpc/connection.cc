#include "platform/netrpc/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/log/log.h"
#include "platform/netrpc/delivery.h"
#include "platform/netrpc/http_front.h"

namespace platform::netrpc {
namespace {

using Clock = std::chrono::steady_clock;

// Checks of whether the caller has read a reply start soon after it is written, and space out
// while it has not.
constexpr std::chrono::milliseconds kFirstDeliveryCheck{1};
constexpr std::chrono::milliseconds kLongestDeliveryPause{100};
// Pieces one write gathers.
constexpr size_t kWritePieces = 64;
// A streamed body is made in pieces of this size, the next asked for while less than kStreamAhead
// waits to be written: the socket never runs dry, and a caller that stops reading holds a few MiB.
constexpr size_t kStreamPiece = 1 << 20;
constexpr size_t kStreamAhead = 2 << 20;

Result<Reply> runMethod(const MethodEntry& entry, const gob::Value& arg) {
  Result<Reply> reply = [&]() -> Result<Reply> {
    try {
      return entry.method.call(arg);
    } catch (const std::exception& e) {
      return fail(std::string("rpc: method failed: ") + e.what());
    }
  }();
  if (!reply && reply.error().text().empty()) {
    // As Go's server does with an error of no text: the reply goes out, here a zero one.
    reply = Reply(gob::Value::Struct(entry.method.reply->fields.size()));
  }
  return reply;
}

}  // namespace

Connection::Connection(Loop& loop, tcp::socket sock, std::function<void(Connection*)> ended)
    : loop_(loop),
      sock_(std::move(sock)),
      ended_(std::move(ended)),
      id_(loop.next_id++),
      head_deadline_(loop.io),
      reader_(loop.services),
      stall_(loop.io),
      delivery_(loop.io) {
  boost::system::error_code ec;
  // As Go's server does: a reply must not wait for the caller to acknowledge the one before it,
  // which a caller with several calls in flight on one connection would delay by its ACK timer.
  sock_.set_option(tcp::no_delay(true), ec);
  sock_.non_blocking(true, ec);
  auto ep = sock_.remote_endpoint(ec);
  peer_ = ec ? "?" : endpointText(ep);
  if (auto t = sockdiag::TupleOf(sock_.native_handle())) tuple_ = *t;
}

void Connection::Start() {
  armHeadDeadline();
  user_ = peerUid();  // call slots are shared by user
  if (!loop_.admission.quick) return waitReadable();
  const std::optional<uint32_t> uid = user_;
  if (auto answer = loop_.admission.quick(uid)) return admitted(*answer);
  // The answer needs work that may block: a worker finds it while the caller's bytes wait unread.
  phase_ = Phase::Admit;
  ++calls_;
  loop_.workers.Submit([self = shared_from_this(), uid]() mutable {
    const bool admit = self->loop_.admission.decide ? self->loop_.admission.decide(uid) : false;
    auto& loop = self->loop_;
    loop.Complete([self = std::move(self), admit] {
      --self->calls_;
      if (self->closed_) {
        if (self->calls_ == 0) self->ended();
        return;
      }
      self->admitted(admit);
    });
  });
}

// Asked while the caller's socket is certainly there: it made its connection and this end has
// not closed. A socket its process has closed already has no owner the kernel still knows (it
// reports uid 0 for it): unknown, never root.
// Without diagnostics at start-up, every caller stays unknown, as announced then.
std::optional<uint32_t> Connection::peerUid() {
  if (!tuple_ || !loop_.diagnostics) return std::nullopt;
  auto peer = loop_.diag.Find(*tuple_);
  if (!peer || peer->inode == 0) return std::nullopt;
  return peer->uid;
}

void Connection::admitted(bool admit) {
  if (admit) {
    phase_ = Phase::Head;
    return waitReadable();
  }
  phase_ = Phase::Refused;
  gob::Chunks answer;
  answer.appendOwned(forbidden());
  queue(std::move(answer), {}, nullptr);
  waitReadable();
}

// A head must arrive whole within the deadline, counted from the accept or from the previous
// answer; a caller that never finishes one holds nothing for long.
void Connection::armHeadDeadline() {
  head_deadline_.expires_after(loop_.limits.head_deadline);
  head_deadline_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = ec ? nullptr : weak.lock();
    if (self && self->phase_ != Phase::Rpc) self->Close();
  });
}

// --- Reading ------------------------------------------------------------------------------------

bool Connection::mayRead() const {
  if (closed_ || reading_done_ || phase_ == Phase::Admit) return false;
  if (phase_ == Phase::Head || phase_ == Phase::Refused) return true;
  // Back-pressure: a caller past its bounds is not read until its calls end or its replies drain.
  return !held_ && calls_ < loop_.limits.max_calls_per_connection &&
         replyBytes() <= loop_.limits.max_queued_reply_bytes;
}

// Arming the wait reports bytes already there as well as those still to come, so one read per
// readiness loses nothing.
void Connection::waitReadable() {
  if (waiting_read_ || !mayRead()) return;
  waiting_read_ = true;
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
    self->waiting_read_ = false;
    if (!ec && !self->closed_) self->onReadable();
  });
}

void Connection::onReadable() {
  auto& room = loop_.read_room;
  const ssize_t n = ::recv(sock_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
  const int err = errno;
  if (n > 0) {
    const std::string_view got(room.data(), static_cast<size_t>(n));
    if (phase_ == Phase::Head) {
      head_in_.append(got);
    } else if (phase_ == Phase::Rpc) {
      reader_.Append(got);
    }
  } else if (n == 0) {
    reading_done_ = true;
  } else if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
    // Reset: the caller is gone, and with it whatever it had not read.
    if (phase_ == Phase::Rpc) log::Printf("rpc: closing connection from {}: read: {}", peer_, Error::errnoText(err));
    return Close();
  }
  if (phase_ == Phase::Head) {
    onHeads();
  } else if (phase_ == Phase::Rpc) {
    startCalls();
  }
  waitReadable();
  closeIfDone();
}

void Connection::onHeads() {
  while (phase_ == Phase::Head && !closed_) {
    const size_t end = headEnd(head_in_, 0);
    if (end == std::string::npos && head_in_.size() <= kHeadLimit) return;
    if (end == std::string::npos || end > kHeadLimit) {
      gob::Chunks answer;
      answer.appendOwned(headTooLarge());
      queue(std::move(answer), {}, nullptr);
      return stopReading("");
    }
    FrontAnswer a = answerHead(std::string_view(head_in_).substr(0, end), [this] { return loop_.DebugPage(); });
    gob::Chunks answer;
    answer.appendOwned(a.response);
    queue(std::move(answer), {}, nullptr);
    head_in_.erase(0, end);
    if (a.open_rpc) {
      phase_ = Phase::Rpc;
      head_deadline_.cancel();
      reader_.Append(head_in_);  // requests may have come with the head
      std::string().swap(head_in_);
      return startCalls();
    }
    if (!a.keep_open) return stopReading("");
    armHeadDeadline();
  }
}

// --- Calls ---------------------------------------------------------------------------------------

// Takes whole requests while the bounds allow: at most max_calls_per_connection running for this
// caller, its replies within max_queued_reply_bytes, and a call slot of the server's. Past any,
// the caller's further bytes stay in its socket.
void Connection::startCalls() {
  while (!closed_ && phase_ == Phase::Rpc && !in_line_) {
    if (!held_) {
      if (calls_ >= loop_.limits.max_calls_per_connection || replyBytes() > loop_.limits.max_queued_reply_bytes) break;
      auto next = reader_.Next();
      if (!next) {
        stopReading(next.error().text());
        break;
      }
      if (!*next) {
        if (reading_done_ && !cut_short_ && !reader_.Idle()) {
          cut_short_ = true;
          stopReading(reader_.AtEnd());
        }
        break;
      }
      held_ = std::move(**next);
    }
    if (!held_->method) {
      // A request that names no method, or whose argument does not fit it: answered with the
      // error text alone.
      gob::Value none;
      auto reply = encode(held_->service_method, held_->seq, held_->error, nullptr, none);
      held_.reset();
      if (!reply) return Close();
      queue(std::move(*reply), {}, nullptr);
      continue;
    }
    if (calls_ >= loop_.limits.max_calls_per_connection) break;
    const bool free = loop_.slots.Take(id_, user_, [weak = weak_from_this(), &loop = loop_, user = user_] {
      asio::post(loop.io, [weak, &loop, user] {
        auto self = weak.lock();
        if (!self || self->closed_) return loop.slots.Give(user);  // passed on
        self->in_line_ = false;
        self->startCall();
        self->startCalls();
      });
    });
    if (!free) {
      in_line_ = true;
      break;
    }
    startCall();
  }
  waitReadable();
  closeIfDone();
}

// Runs held_ on a worker; its reply comes back to the loop.
void Connection::startCall() {
  Request req = std::move(*held_);
  held_.reset();
  ++calls_;
  ++loop_.calls_running;
  req.method->calls.fetch_add(1, std::memory_order_relaxed);
  loop_.workers.Submit([self = shared_from_this(), req = std::move(req)]() mutable {
    Result<Reply> reply = runMethod(*req.method, req.arg);
    req.arg = gob::Value();  // what the call held goes before the reply waits for the loop
    auto& loop = self->loop_;
    loop.Complete([self = std::move(self), req = std::move(req), reply = std::move(reply)]() mutable {
      self->finish(req, std::move(reply));
    });
  });
}

void Connection::finish(const Request& req, Result<Reply> reply) {
  --calls_;
  --loop_.calls_running;
  loop_.slots.Give(user_);
  if (closed_) {
    if (reply && reply->after_send) tell(reply->after_send, false);
    if (calls_ == 0) ended();
    return;
  }
  Result<gob::Chunks> bytes = reply ? encode(req.service_method, req.seq, "", req.method->method.reply, reply->value)
                                    : encode(req.service_method, req.seq, reply.error().text(), nullptr, gob::Value());
  if (!bytes) {
    log::Printf("rpc: closing connection from {}: {}", peer_, bytes.error().text());
    if (reply && reply->after_send) tell(reply->after_send, false);
    return Close();
  }
  if (!reply) {
    queue(std::move(*bytes), {}, nullptr);
  } else if (reply->body || bytes->hasGap()) {
    if (!reply->body || !bytes->hasGap()) {
      log::Printf("rpc: closing connection from {}: a reply body without its gap, or a gap without its body", peer_);
      tell(reply->after_send, false);
      return Close();
    }
    Pending p{.keep = std::move(reply->value), .after_send = std::move(reply->after_send),
              .body = std::move(reply->body), .body_size = bytes->gapSize()};
    p.tail = bytes->splitAtGap();
    p.bytes = std::move(*bytes);
    queue(std::move(p));
  } else {
    queue(std::move(*bytes), std::move(reply->value), std::move(reply->after_send));
  }
  startCalls();
}

// A response: the header, then the reply, or an empty record when there is an error.
Result<gob::Chunks> Connection::encode(const std::string& service_method, uint64_t seq, const std::string& error,
                                       const gob::Type* reply_type, const gob::Value& reply) {
  gob::Value head = gob::Value::Struct(3);
  head.field(0).v = service_method;
  head.field(1).v = seq;
  head.field(2).v = error;
  gob::Chunks out;
  Status st = enc_.Encode(ResponseType(), head, out);
  if (st) {
    st = error.empty() ? enc_.Encode(*reply_type, reply, out)
                       : enc_.Encode(InvalidRequestType(), gob::Value::Struct(0), out);
  }
  // The encoder now believes in definitions the caller never got: the stream cannot go on.
  if (!st) return std::unexpected(st.error());
  return out;
}

// --- Writing -------------------------------------------------------------------------------------

void Connection::queue(gob::Chunks bytes, gob::Value keep, std::function<void(bool)> after_send) {
  queue(Pending{.bytes = std::move(bytes), .keep = std::move(keep), .after_send = std::move(after_send)});
}

void Connection::queue(Pending p) {
  if (closed_) {
    if (p.after_send) tell(p.after_send, false);
    return;
  }
  if (stream_) {
    behind_bytes_ += p.bytes.size() + p.tail.size();
    behind_.push_back(std::move(p));
    return;
  }
  if (p.body) return startStream(std::move(p));
  push(std::move(p.bytes), std::move(p.keep), std::move(p.after_send));
  flush();
}

void Connection::push(gob::Chunks bytes, gob::Value keep, std::function<void(bool)> after_send) {
  if (out_.empty()) last_progress_ = Clock::now();
  queued_total_ += bytes.size();
  queued_bytes_ += bytes.size();
  Out& o = out_.emplace_back();
  o.bytes = std::move(bytes);
  o.keep = std::move(keep);  // a move keeps the buffers the pieces point into
  o.pieces = o.bytes.pieces();
  o.end = queued_total_;
  o.after_send = std::move(after_send);
}

// --- Streamed replies ----------------------------------------------------------------------------
// Pulled, not pushed: the loop asks a worker for the next piece only when the caller has taken
// most of the last ones, so no thread waits for a slow caller, and the stall rule ends one that
// stops reading.

void Connection::startStream(Pending p) {
  push(std::move(p.bytes), {}, nullptr);  // the head refers into keep, which stays with the tail
  stream_.emplace(Streaming{.body = std::move(p.body), .left = p.body_size, .tail = std::move(p.tail),
                            .keep = std::move(p.keep), .after_send = std::move(p.after_send)});
  flush();
}

void Connection::pull() {
  if (closed_ || !stream_ || stream_->making) return;
  if (stream_->left == 0) return endStream();
  if (queued_bytes_ >= kStreamAhead) return;
  stream_->making = true;
  ++calls_;  // the connection ends only once the piece is back
  const size_t max = size_t(std::min<uint64_t>(stream_->left, kStreamPiece));
  loop_.workers.Submit([self = shared_from_this(), body = stream_->body, max]() mutable {
    std::string piece;
    Status st = body->Next(piece, max);
    body.reset();
    auto& loop = self->loop_;
    loop.Complete([self = std::move(self), st = std::move(st), piece = std::move(piece)]() mutable {
      self->made(std::move(st), std::move(piece));
    });
  });
}

void Connection::made(Status st, std::string piece) {
  --calls_;
  stream_->making = false;
  if (closed_) {
    dropStream();
    if (calls_ == 0) ended();
    return;
  }
  if (!st) {
    log::Printf("rpc: closing connection from {}: reply: {}", peer_, st.error().text());
    return Close();
  }
  if (piece.empty() || piece.size() > stream_->left) {
    log::Printf("rpc: closing connection from {}: reply: its body does not have the length its head gave", peer_);
    return Close();
  }
  stream_->left -= piece.size();
  Out& o = out_.emplace_back();
  if (out_.size() == 1) last_progress_ = Clock::now();
  queued_total_ += piece.size();
  queued_bytes_ += piece.size();
  o.keep.v = std::move(piece);  // in place: the reference below stays valid
  o.bytes.appendRef(o.keep.asString());
  o.pieces = o.bytes.pieces();
  o.end = queued_total_;
  flush();
}

// The whole body is queued: the tail goes after it, with the reply's after_send, and then the
// replies that waited.
void Connection::endStream() {
  Streaming s = std::move(*stream_);
  stream_.reset();
  loop_.workers.Submit([body = std::move(s.body)] {});  // what it holds is let go off the loop
  push(std::move(s.tail), std::move(s.keep), std::move(s.after_send));
  while (!behind_.empty() && !stream_) {
    Pending p = std::move(behind_.front());
    behind_.pop_front();
    behind_bytes_ -= p.bytes.size() + p.tail.size();
    if (p.body) {
      startStream(std::move(p));
    } else {
      push(std::move(p.bytes), std::move(p.keep), std::move(p.after_send));
    }
  }
  flush();
}

// A stream cut short: its reply was not delivered. Told only once no Next runs.
void Connection::dropStream() {
  if (!stream_ || stream_->making) return;
  if (stream_->after_send) tell(stream_->after_send, false);
  loop_.workers.Submit([body = std::move(stream_->body)] {});
  stream_.reset();
}

// Writes what the socket takes now; the rest waits for room.
void Connection::flush() {
  while (!closed_ && !waiting_write_ && !out_.empty()) {
    iovec iov[kWritePieces];
    size_t count = 0;
    size_t skip = out_first_done_;
    for (auto it = out_.begin(); it != out_.end() && count < kWritePieces; ++it) {
      for (std::string_view p : it->pieces) {
        if (skip >= p.size()) {
          skip -= p.size();
          continue;
        }
        p.remove_prefix(skip);
        skip = 0;
        if (count == kWritePieces) break;
        iov[count++] = {const_cast<char*>(p.data()), p.size()};
      }
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waiting_write_ = true;
        armStall();
        sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& ec) {
          self->waiting_write_ = false;
          if (ec || self->closed_) return;
          self->flush();
          self->startCalls();
        });
        return;
      }
      // A refused caller that has gone is no news.
      if (phase_ != Phase::Refused) log::Printf("rpc: closing connection from {}: write: {}", peer_, Error::errnoText(errno));
      return Close();
    }
    const auto now = Clock::now();
    last_progress_ = now;
    written_ += static_cast<uint64_t>(n);
    size_t left = static_cast<size_t>(n) + out_first_done_;
    out_first_done_ = 0;
    bool replies = false;
    while (!out_.empty() && left >= out_.front().bytes.size()) {
      Out& o = out_.front();
      left -= o.bytes.size();
      queued_bytes_ -= o.bytes.size();
      if (o.after_send) {
        unread_.push_back({o.end, now + loop_.limits.delivery_wait, std::move(o.after_send)});
        replies = true;
      }
      out_.pop_front();
    }
    if (!out_.empty()) out_first_done_ = left;
    if (replies) armDeliveryCheck(kFirstDeliveryCheck);
  }
  // The refusal is out: the caller reads it and then its end of file.
  if (phase_ == Phase::Refused && out_.empty() && !closed_) ::shutdown(sock_.native_handle(), SHUT_WR);
  pull();
}

// A caller whose socket takes no byte for reply_stall loses its connection: it cannot hold its
// replies, and what they hand over, for ever.
void Connection::armStall() {
  if (stall_armed_) return;
  stall_armed_ = true;
  stall_.expires_at(last_progress_ + loop_.limits.reply_stall);
  stall_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    self->stall_armed_ = false;
    if (ec || self->closed_ || !self->waiting_write_) return;
    if (Clock::now() - self->last_progress_ < self->loop_.limits.reply_stall) return self->armStall();
    log::Printf("rpc: closing connection from {}: write: no progress within {}s", self->peer_,
                std::chrono::duration_cast<std::chrono::seconds>(self->loop_.limits.reply_stall).count());
    self->Close();
  });
}

// --- Delivery ------------------------------------------------------------------------------------

void Connection::armDeliveryCheck(std::chrono::milliseconds after) {
  if (after == kFirstDeliveryCheck) delivery_pause_ = kFirstDeliveryCheck;
  const auto at = Clock::now() + after;
  if (delivery_armed_ && delivery_at_ <= at) return;
  delivery_armed_ = true;
  delivery_at_ = at;
  delivery_.expires_at(at);
  delivery_.async_wait([self = shared_from_this(), at](const boost::system::error_code& ec) {
    if (ec || self->closed_ || self->delivery_at_ != at) return;
    self->delivery_armed_ = false;
    self->checkDelivery();
  });
}

void Connection::checkDelivery() {
  if (closed_ || unread_.empty()) return;
  const CallerRead read = ReadPosition(sock_.native_handle(), tuple_, written_, loop_.diag, loop_.diagnostics);
  if (read.failed && !loop_.diag_failing) {
    log::Printf("rpc: the kernel's socket diagnostics did not answer ({}); replies wait for their next check, and "
                "count as not delivered after {}s without an answer",
                read.failed->text(),
                std::chrono::duration_cast<std::chrono::seconds>(loop_.limits.delivery_wait).count());
  }
  if (read.asked) loop_.diag_failing = read.failed.has_value();
  const auto now = Clock::now();
  while (!unread_.empty() && !read.lost && unread_.front().end <= read.position) {
    tell(unread_.front().after_send, true);
    unread_.pop_front();
  }
  while (!unread_.empty() && (read.lost || unread_.front().give_up <= now)) {
    tell(unread_.front().after_send, false);
    unread_.pop_front();
  }
  if (!unread_.empty()) {
    delivery_pause_ = std::min(delivery_pause_ * 2, kLongestDeliveryPause);
    armDeliveryCheck(delivery_pause_);
  }
  closeIfDone();
}

void Connection::tell(std::function<void(bool)>& after_send, bool delivered) {
  loop_.workers.Submit([f = std::move(after_send), delivered] { f(delivered); });
  after_send = nullptr;
}

// --- Ending --------------------------------------------------------------------------------------

// Reads no more. As Go's server does, running calls still answer; the connection closes once
// they have and the caller has read their replies.
void Connection::stopReading(const std::string& why) {
  if (!why.empty()) log::Printf("rpc: closing connection from {}: {}", peer_, why);
  reading_done_ = true;
  head_deadline_.cancel();
}

void Connection::closeIfDone() {
  if (!closed_ && reading_done_ && calls_ == 0 && !held_ && !in_line_ && out_.empty() && unread_.empty() && !stream_ &&
      behind_.empty()) {
    Close();
  }
}

void Connection::Close() {
  if (closed_) return;
  auto self = shared_from_this();  // the server lets go of it below
  closed_ = true;
  if (in_line_) loop_.slots.Leave(id_);
  head_deadline_.cancel();
  stall_.cancel();
  delivery_.cancel();
  boost::system::error_code ec;
  sock_.close(ec);
  for (auto& o : out_) {
    if (o.after_send) tell(o.after_send, false);
  }
  out_.clear();
  dropStream();
  for (auto& p : behind_) {
    if (p.after_send) tell(p.after_send, false);
    if (p.body) loop_.workers.Submit([body = std::move(p.body)] {});
  }
  behind_.clear();
  behind_bytes_ = 0;
  for (auto& u : unread_) tell(u.after_send, false);
  unread_.clear();
  held_.reset();
  if (calls_ == 0) ended();
}

void Connection::ended() {
  if (auto cb = std::move(ended_)) cb(this);
}

}  // namespace platform::netrpc
