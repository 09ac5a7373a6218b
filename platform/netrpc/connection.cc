#include "platform/netrpc/connection.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/log/log.h"
#include "platform/netrpc/http_front.h"

namespace platform::netrpc {
namespace {

// Past the server's budget of unfinished requests, a connection that holds none of them reads this
// much at a time: enough for the whole of an ordinary request.
constexpr size_t kReadPastBudget = 1024;
// A read this small that leaves a request unfinished is a caller sending in dribs (callers send
// each request in one write): its next read waits a little, so that a byte a millisecond costs a
// wake-up per pause, not one per byte.
constexpr size_t kDribble = 256;
constexpr std::chrono::milliseconds kDribblePause{20};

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

Connection::Connection(Loop& loop, tcp::socket sock, std::optional<sockdiag::Tuple> peer, std::shared_ptr<Seat> seat)
    : loop_(loop),
      sock_(std::move(sock)),
      seat_(std::move(seat)),
      id_(loop.shared.next_id.fetch_add(1, std::memory_order_relaxed)),
      head_deadline_(loop.io),
      dribble_(loop.io),
      reader_(loop.shared.services),
      queue_(loop, sock_, *this, loop.shared.limits.reply_stall),
      tracker_(loop, sock_, peer, loop.shared.limits.delivery_wait) {
  boost::system::error_code ec;
  // As Go's server does: a reply must not wait for the caller to acknowledge the one before it,
  // which a caller with several calls in flight on one connection would delay by its ACK timer.
  sock_.set_option(tcp::no_delay(true), ec);
  sock_.non_blocking(true, ec);
  auto ep = sock_.remote_endpoint(ec);
  peer_ = ec ? "?" : endpointText(ep);
}

void Connection::Start() {
  queue_.Bind(std::weak_ptr<OutputQueue::Owner>(shared_from_this()));
  tracker_.Bind(weak_from_this(), [this] { return queue_.Written(); }, [this] {
    noteBusy();
    closeIfDone();
  });
  armHeadDeadline();
  waitReadable();
}

// A head must arrive whole within the deadline, counted from the accept or from the previous
// answer; a caller that never finishes one holds nothing for long.
void Connection::armHeadDeadline() {
  head_deadline_.expires_after(loop_.shared.limits.head_deadline);
  head_deadline_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = ec ? nullptr : weak.lock();
    if (self && self->phase_ != Phase::Rpc) self->Close();
  });
}

// --- Reading ------------------------------------------------------------------------------------

bool Connection::mayRead() const {
  if (closed_ || reading_done_) return false;
  // Past the server's budget, one holding part of a head or a request waits for others to finish
  // theirs.
  if (held_bytes_ > 0 && loop_.shared.budget.Over()) return false;
  if (phase_ == Phase::Head) return true;
  // Back-pressure: a caller past its bounds is not read until its calls end or its replies drain.
  const Limits& limits = loop_.shared.limits;
  return !held_ && calls_ < limits.max_calls_per_connection && queue_.MemoryBytes() <= limits.max_queued_reply_bytes;
}

// Arming the wait reports bytes already there as well as those still to come, so one read per
// readiness loses nothing.
void Connection::waitReadable() {
  if (waiting_read_ || pausing_ || !mayRead()) return;
  waiting_read_ = true;
  sock_.async_wait(tcp::socket::wait_read, [weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->waiting_read_ = false;
    if (!ec && !self->closed_) self->onReadable();
  });
}

void Connection::ReadAgain() {
  waitReadable();
}

void Connection::onReadable() {
  auto& room = loop_.read_room;
  const size_t want = loop_.shared.budget.Over() ? kReadPastBudget : room.size();
  const ssize_t n = ::recv(sock_.native_handle(), room.data(), want, MSG_DONTWAIT);
  const int err = errno;
  if (n > 0) {
    seat_->Touch();
    const std::string_view got(room.data(), static_cast<size_t>(n));
    if (phase_ == Phase::Head) {
      head_in_.append(got);
    } else {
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
    noteHeld();
  } else {
    startCalls();
  }
  const bool unfinished = phase_ == Phase::Head ? !head_in_.empty() : reader_.HeldBytes() > 0;
  if (n > 0 && size_t(n) < kDribble && unfinished && !closed_) pauseReading();
  waitReadable();
  closeIfDone();
}

void Connection::pauseReading() {
  pausing_ = true;
  dribble_.expires_after(kDribblePause);
  dribble_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = ec ? nullptr : weak.lock();
    if (!self) return;
    self->pausing_ = false;
    self->waitReadable();
  });
}

void Connection::onHeads() {
  while (phase_ == Phase::Head && !closed_) {
    const size_t end = headEnd(head_in_, 0);
    if (end == std::string::npos && head_in_.size() <= kHeadLimit) return;
    if (end == std::string::npos || end > kHeadLimit) {
      gob::Chunks answer;
      answer.appendOwned(headTooLarge());
      send(std::move(answer));
      return stopReading("");
    }
    FrontAnswer a = answerHead(std::string_view(head_in_).substr(0, end), [this] { return loop_.shared.DebugPage(); });
    gob::Chunks answer;
    answer.appendOwned(a.response);
    send(std::move(answer));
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

// What a head not yet whole, or the reader, holds of requests counts in the server's budget; a
// fall back under it lets the connections it paused read again.
void Connection::noteHeld() {
  const size_t now = closed_ ? 0 : phase_ == Phase::Head ? head_in_.size() : reader_.HeldBytes();
  if (now == held_bytes_) return;
  const bool room = loop_.shared.budget.Change(held_bytes_, now);
  held_bytes_ = now;
  if (!room) return;
  for (Loop* l : loop_.shared.loops) l->Post([l] { l->Resume(); });
}

// The table picks an idle connection, not a busy one, to give way to a newcomer.
void Connection::noteBusy() {
  seat_->busy.store(calls_ > 0 || held_ || !queue_.Empty() || !tracker_.Empty(), std::memory_order_relaxed);
}

// --- Calls ---------------------------------------------------------------------------------------

// Takes whole requests while the bounds allow: at most max_calls_per_connection running for this
// caller, its replies within max_queued_reply_bytes, and a call slot of the server's. Past any,
// the caller's further bytes stay in its socket.
void Connection::startCalls() {
  const Limits& limits = loop_.shared.limits;
  while (!closed_ && phase_ == Phase::Rpc && !in_line_) {
    if (!held_) {
      if (calls_ >= limits.max_calls_per_connection || queue_.MemoryBytes() > limits.max_queued_reply_bytes) break;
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
      auto reply = encode(held_->service_method, held_->seq, held_->error, nullptr, gob::Value());
      held_.reset();
      if (!reply) return Close();
      send(std::move(*reply));
      continue;
    }
    if (calls_ >= limits.max_calls_per_connection) break;
    CallSlots& slots = slotsFor(*held_->method);
    const bool free = slots.Take(id_, seat_->uid, [weak = weak_from_this(), &loop = loop_, &slots, uid = seat_->uid] {
      loop.Post([weak, &slots, uid] {
        auto self = weak.lock();
        if (!self || self->closed_) return slots.Give(uid);  // passed on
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
  noteHeld();
  noteBusy();
  waitReadable();
  closeIfDone();
}

CallSlots& Connection::slotsFor(const MethodEntry& method) const {
  return method.method.long_running ? loop_.shared.long_slots : loop_.shared.slots;
}

// Runs held_ on the pool; its reply comes back to the loop.
void Connection::startCall() {
  Request req = std::move(*held_);
  held_.reset();
  ++calls_;
  loop_.shared.calls_running.fetch_add(1, std::memory_order_relaxed);
  loop_.shared.calls_begun.fetch_add(1, std::memory_order_relaxed);
  MethodEntry* method = req.method;
  method->calls.fetch_add(1, std::memory_order_relaxed);
  Pool& pool = method->method.long_running ? loop_.shared.long_running : loop_.shared.methods;
  // The slot comes back as soon as the body ends, on its thread: the next caller in line need
  // not wait for this reply to reach its loop.
  Offload(
      pool, seat_->uid, loop_.io,
      [method, arg = std::move(req.arg), &slots = slotsFor(*method), uid = seat_->uid]() mutable {
        Result<Reply> reply = runMethod(*method, arg);
        arg = gob::Value();  // what the call held goes before the reply waits for the loop
        slots.Give(uid);
        return reply;
      },
      [self = shared_from_this(), method, sm = std::move(req.service_method), seq = req.seq](Result<Reply> reply) mutable {
        self->finish(method, sm, seq, std::move(reply));
      });
}

void Connection::finish(MethodEntry* method, const std::string& service_method, uint64_t seq, Result<Reply> reply) {
  --calls_;
  if (loop_.shared.calls_running.fetch_sub(1, std::memory_order_relaxed) == 1 && loop_.shared.call_ended) {
    loop_.shared.call_ended();
  }
  if (closed_) {
    if (reply && reply->after_send) loop_.shared.methods.Post([f = std::move(reply->after_send)] { f(false); });
    return maybeEnded();
  }
  Result<gob::Chunks> bytes = reply ? encode(service_method, seq, "", method->method.reply, reply->value)
                                    : encode(service_method, seq, reply.error().text(), nullptr, gob::Value());
  if (!bytes) {
    log::Printf("rpc: closing connection from {}: {}", peer_, bytes.error().text());
    if (reply && reply->after_send) loop_.shared.methods.Post([f = std::move(reply->after_send)] { f(false); });
    return Close();
  }
  if (!reply) {
    send(std::move(*bytes));
  } else {
    if (bool(reply->body) != bytes->hasGap()) {
      log::Printf("rpc: closing connection from {}: a reply body without its gap, or a gap without its body", peer_);
      if (reply->after_send) loop_.shared.methods.Post([f = std::move(reply->after_send)] { f(false); });
      return Close();
    }
    send(std::move(*bytes), std::move(reply->value), std::move(reply->body), std::move(reply->after_send));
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

// One answer into the output queue: its bytes (around the body, when it has one), then the mark
// that hands its fate to the delivery tracker once its last byte is written.
void Connection::send(gob::Chunks bytes, gob::Value keep, std::shared_ptr<Body> body,
                      std::function<void(bool)> after_send) {
  auto owner = std::make_shared<gob::Value>(std::move(keep));  // what the pieces refer into
  if (body) {
    const uint64_t size = bytes.gapSize();
    gob::Chunks tail = bytes.splitAtGap();
    queue_.Push(std::move(bytes), owner);
    if (auto st = queue_.PushBody(std::move(body), size); !st) {
      log::Printf("rpc: closing connection from {}: {}", peer_, st.error().text());
      if (after_send) loop_.shared.methods.Post([f = std::move(after_send)] { f(false); });
      return Close();
    }
    queue_.Push(std::move(tail), owner);
  } else {
    queue_.Push(std::move(bytes), owner);
  }
  queue_.Mark(std::move(after_send));
  queue_.Flush();
}

// --- Output --------------------------------------------------------------------------------------

void Connection::ReplyWritten(std::function<void(bool)> after_send, uint64_t written) {
  tracker_.Add(written, std::move(after_send));
}

void Connection::OutputFailed(const std::string& why) {
  log::Printf("rpc: closing connection from {}: {}", peer_, why);
  Close();
}

void Connection::OutputMoved() {
  seat_->Touch();
  if (closed_) return maybeEnded();
  startCalls();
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
  if (!closed_ && reading_done_ && calls_ == 0 && !held_ && !in_line_ && queue_.Empty() && tracker_.Empty()) Close();
}

void Connection::Close() {
  if (closed_) return;
  auto self = shared_from_this();  // the loop lets go of it below
  closed_ = true;
  if (in_line_) slotsFor(*held_->method).Leave(id_);
  in_line_ = false;
  head_deadline_.cancel();
  dribble_.cancel();
  boost::system::error_code ec;
  sock_.close(ec);
  queue_.Clear();
  tracker_.Clear();
  held_.reset();
  noteHeld();
  maybeEnded();
}

// Gone once closed, with no method body and no Next of its own still running.
void Connection::maybeEnded() {
  if (!closed_ || ended_ || calls_ > 0 || queue_.Making()) return;
  ended_ = true;
  auto self = shared_from_this();
  loop_.shared.table->Leave(*seat_);
  loop_.Gone(this);
}

}  // namespace platform::netrpc
