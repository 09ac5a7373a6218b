#include "platform/netrpc/connection.h"


#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/memory/memory.h"
#include "platform/netrpc/http_front.h"

namespace platform::netrpc {
namespace {

constexpr size_t kReadStep = 16 << 10;
// Reads one connection may make before the serving thread turns to the others.
constexpr int kReadsPerTurn = 16;
// A drained buffer keeps at most this much memory.
constexpr size_t kKeptBuffer = 4 << 10;

// gob's unsigned integer: one byte below 128, else a byte holding the negated count of the
// big-endian bytes that follow.
enum class Parsed { Ok, Short, Bad };
Parsed readUint(std::string_view buf, size_t& pos, uint64_t& out) {
  if (pos >= buf.size()) return Parsed::Short;
  auto first = static_cast<uint8_t>(buf[pos]);
  if (first < 0x80) {
    out = first;
    ++pos;
    return Parsed::Ok;
  }
  size_t n = static_cast<uint8_t>(-static_cast<int8_t>(first));
  if (n > 8) return Parsed::Bad;
  if (buf.size() - pos < n + 1) return Parsed::Short;
  out = 0;
  for (size_t i = 1; i <= n; ++i) out = out << 8 | static_cast<uint8_t>(buf[pos + i]);
  pos += n + 1;
  return Parsed::Ok;
}

// Each reading thread's room for one read. Engine threads give theirs back as they end; the
// serving thread's goes once the last connection has.
thread_local std::unique_ptr<char[]> tl_read_room;

}  // namespace

Conn::Conn(std::shared_ptr<Server::State> st, tcp::socket sock)
    : st_(std::move(st)),
      sock_(std::move(sock)),
      head_deadline_(st_->io),
      dec_(source_, gob::Limits{.max_message = kMaxRequestMessage}) {
  fd_ = sock_.native_handle();
  boost::system::error_code ec;
  // As Go's server does: a reply must not wait for the caller to acknowledge the one before it,
  // which a caller with several calls in flight on one connection would delay by its ACK timer.
  sock_.set_option(tcp::no_delay(true), ec);
  auto ep = sock_.remote_endpoint(ec);
  peer_ = ec ? "?" : endpointText(ep);
  std::lock_guard lock(st_->mu);
  if (st_->stopped) return;
  st_->conns.insert(this);
  admitted_ = true;
}

Conn::~Conn() {
  std::vector<Listener*> resume;
  bool last = false;
  if (admitted_) {
    std::lock_guard lock(st_->mu);
    st_->conns.erase(this);
    last = st_->conns.empty() && !st_->stopped;
    if (!st_->stopped) resume.swap(st_->paused);
    st_->idle.notify_all();
  }
  if (watched_) st_->engine.Forget(this);
  if (released_) {
    ::close(fd_);
  } else {
    boost::system::error_code ec;
    sock_.close(ec);
  }
  if (held_) st_->engine.Release();
  // Once the last caller has gone (and this one's buffers with it), hand back what a burst of
  // connections left in the heap: free pages below chunks in use are never trimmed otherwise.
  if (last) {
    asio::post(st_->io, [weak = std::weak_ptr<Server::State>(st_)] {
      auto st = weak.lock();
      if (!st) return;
      tl_read_room.reset();  // this is the serving thread
      ::malloc_trim(0);
      st->trim.expires_after(st->limits.idle_thread + std::chrono::seconds(1));
      st->trim.async_wait([weak](const boost::system::error_code& ec) {
        auto st = ec ? nullptr : weak.lock();
        if (!st) return;
        {
          std::lock_guard lock(st->mu);
          if (!st->conns.empty()) return;
        }
        memory::ReapThreads();
        ::malloc_trim(0);
        if (st->when_idle) st->when_idle();
      });
    });
  }
  if (!resume.empty()) {
    asio::post(st_->io, [weak = std::weak_ptr<Server::State>(st_), resume] {
      auto st = weak.lock();
      if (!st) return;
      for (auto* l : resume) AcceptNext(st, *l);
    });
  }
}

void Conn::Start() {
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
  armHeadDeadline();
  readHead();
}

void Conn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

// --- The HTTP front ----------------------------------------------------------------------------

// A head must arrive whole within the deadline, counted from the accept or from the end of the
// previous answer; a caller that never finishes one holds nothing for long.
void Conn::armHeadDeadline() {
  head_deadline_.expires_after(st_->limits.head_deadline);
  head_deadline_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = ec ? nullptr : weak.lock();
    if (!self || self->mode_ != Mode::Head) return;
    self->mode_ = Mode::Done;
    boost::system::error_code ignored;
    self->sock_.cancel(ignored);
  });
}

void Conn::readHead() {
  for (;;) {
    if (mode_ != Mode::Head) return;
    size_t end = headEnd(std::string_view(in_).substr(used_), 0);
    if (end != std::string::npos) return onHead(used_ + end);
    if (in_.size() - used_ > kHeadLimit) return refuseHead();
    switch (readAvailable()) {
      case ReadResult::Data: continue;
      case ReadResult::Again: return waitReadable();
      case ReadResult::Closed: mode_ = Mode::Done; return;
    }
  }
}

// A head past the bound is answered and the connection ends once the answer is out.
void Conn::refuseHead() {
  mode_ = Mode::Done;
  head_deadline_.cancel();
  asio::async_write(sock_, asio::buffer(headTooLarge()),
                    [self = shared_from_this()](const boost::system::error_code&, size_t) {});
}

void Conn::onHead(size_t end) {
  head_deadline_.cancel();
  if (end - used_ > kHeadLimit) return refuseHead();
  auto answer = std::make_shared<FrontAnswer>(answerHead(std::string_view(in_).substr(used_, end - used_),
                                                         [this] { return st_->services.DebugPage(); }));
  used_ = end;
  asio::async_write(sock_, asio::buffer(answer->response),
                    [self = shared_from_this(), answer](const boost::system::error_code& ec, size_t) {
                      if (ec || self->mode_ != Mode::Head) return;
                      if (answer->open_rpc) {
                        self->enterEngine();
                      } else if (answer->keep_open) {
                        self->armHeadDeadline();
                        self->readHead();
                      } else {
                        self->mode_ = Mode::Done;
                      }
                    });
}

// --- Reading -----------------------------------------------------------------------------------

Conn::ReadResult Conn::readAvailable() {
  compact();
  // Read into the thread's scratch room and keep only what arrived: a thousand idle callers
  // then hold a few bytes each rather than a read's worth of room.
  if (!tl_read_room) tl_read_room.reset(new char[kReadStep]);
  char* const scratch = tl_read_room.get();
  const ssize_t n = ::recv(fd_, scratch, kReadStep, MSG_DONTWAIT);
  const int err = errno;
  // A read that did not fill the room took all the socket held: whatever comes later is reported.
  drained_ = n < ssize_t(kReadStep) && !(n < 0 && err == EINTR);
  if (n > 0) {
    in_.append(scratch, static_cast<size_t>(n));
    return ReadResult::Data;
  }
  if (n == 0) {
    eof_ = true;
    return ReadResult::Closed;
  }
  if (err == EINTR) return ReadResult::Data;
  if (err == EAGAIN || err == EWOULDBLOCK) return ReadResult::Again;
  read_error_ = "read: " + Error::errnoText(err);
  return ReadResult::Closed;
}

void Conn::compact() {
  if (used_ == 0) return;
  if (used_ == in_.size()) {
    in_.clear();
    if (in_.capacity() > kKeptBuffer) std::string().swap(in_);
  } else if (used_ > in_.size() / 2) {
    in_.erase(0, used_);
  } else {
    return;
  }
  used_ = 0;
}

void Conn::waitReadable() {
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) {
      self->mode_ = Mode::Done;
      return;
    }
    self->readHead();
  });
}

Result<size_t> Conn::RequestSource::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), c_.limit_ - c_.used_);
  if (n == 0) c_.dry_ = true;
  std::memcpy(buf.data(), c_.in_.data() + c_.used_, n);
  c_.used_ += n;
  return n;
}

// The messages held whole from the read position on, up to and with the first value (as opposed
// to a type definition). At a message the decoder will refuse (a bad length, one over the limit)
// the frame runs to the buffer's end, so that the decoder meets the fault and names it.
Conn::Frame Conn::frame() const {
  std::string_view buf(in_);
  size_t pos = used_;
  size_t after_value = 0;
  for (bool value = false;;) {
    uint64_t len = 0;
    size_t at = pos;
    switch (readUint(buf, at, len)) {
      case Parsed::Short: return {pos, false};
      case Parsed::Bad: return {buf.size(), false, true};
      case Parsed::Ok: break;
    }
    if (len == 0 || len > kMaxRequestMessage) return {buf.size(), false, true};
    if (buf.size() - at < len) return {pos, false};
    std::string_view msg = buf.substr(at, len);
    size_t id_at = 0;
    uint64_t id = 0;
    if (readUint(msg, id_at, id) != Parsed::Ok) return {buf.size(), false, true};
    pos = at + len;
    if (value && ++after_value == extra_) return {pos, true};
    if (!value && (id & 1) == 0) {  // gob's signed integers keep the sign in the low bit
      value = true;
      if (extra_ == 0) return {pos, true};
    }
  }
}

// --- Reading requests: the engine's side ------------------------------------------------------

// The CONNECT answer went out: from here on the socket is the engine's, and Asio lets go of it so
// that its own reactor is not woken by every request.
void Conn::enterEngine() {
  bool buffered = false;
  {
    std::lock_guard lock(read_mu_);
    boost::system::error_code ec;
    fd_ = sock_.release(ec);
    if (ec) {
      mode_ = Mode::Done;
      return;
    }
    released_ = true;
    mode_ = Mode::RPC;
    buffered = used_ < in_.size();
  }
  held_ = true;
  st_->engine.Hold();
  {
    std::lock_guard lock(read_mu_);
    reading_ = shared_from_this();
  }
  if (auto st = st_->engine.Watch(fd_, shared_from_this()); !st) {
    std::shared_ptr<Conn> self;
    std::lock_guard lock(read_mu_);
    self = std::move(reading_);
    closeRead(st.error().text());
    return;
  }
  watched_ = true;
  // Requests may have come with the head; the socket announces only what comes after them.
  if (buffered) {
    st_->engine.Submit([self = shared_from_this()] {
      auto calls = self->take(false);
      self->run(calls);
    });
  }
}

void Conn::OnReadable() {
  auto calls = take(false);
  run(calls);
}

void Conn::Resume() {
  {
    std::lock_guard lock(read_mu_);
    parked_ = false;
  }
  auto calls = take(true);
  bool parked = false;
  {
    std::lock_guard lock(read_mu_);
    parked = parked_;
  }
  // The slot this connection was woken for may have gone to another; pass the turn on.
  if (!parked) {
    if (auto next = st_->slots.Next()) st_->engine.Submit([next] { next->Resume(); });
  }
  run(calls);
}

// Reads and decodes what it can. The socket reports only bytes that arrive from now on: bytes a
// turn left in it are read on another thread while these calls run. A report that comes while
// reading waits for a call to end (or a slot) leaves its bytes to the resumption.
std::vector<Conn::Call> Conn::take(bool resume) {
  std::vector<Call> calls;
  std::shared_ptr<Conn> ended;
  bool more = false;
  {
    std::lock_guard lock(read_mu_);
    if (resume) {
      holding_ = false;
    } else if (holding_ && !st_->stopping.load(std::memory_order_acquire)) {
      drained_ = false;
      return calls;
    }
    const Next next = pump(calls);
    holding_ = next == Next::Hold;
    if (next == Next::Done) ended = std::move(reading_);
    more = next == Next::Wait && !drained_;
  }
  if (more) {
    st_->engine.Submit([self = shared_from_this()] {
      auto calls = self->take(false);
      self->run(calls);
    });
  }
  return calls;
}

// Every call but the last goes to another thread; the last runs on this one.
void Conn::run(std::vector<Call>& calls) {
  for (size_t i = 0; i + 1 < calls.size(); ++i) {
    st_->engine.Submit([self = shared_from_this(), call = std::move(calls[i])]() mutable { self->runCall(call); });
  }
  if (!calls.empty()) runCall(calls.back());
}

void Conn::runCall(Call& call) {
  if (call.method != nullptr) {
    RunCall(shared_from_this(), *call.method, call.service_method, call.seq, call.arg);
  } else {
    // A request that names no method, or whose argument does not fit it: answered with the
    // error text.
    (void)Send(call.service_method, call.seq, call.error, nullptr, nullptr);
  }
  call.arg = gob::Value();  // what the call held goes before the thread turns to other work
  callDone();
}

// Decodes what has arrived whole and takes requests while the bounds allow: at most
// kMaxCallsPerConnection running for this caller and the server's bound of calls in flight.
// Past either, the caller's bytes stay in its socket until a call ends. Type definitions are
// decoded as they come, so a fault shows at once. Once a request is taken the socket is not read
// again: whoever takes its next report, or the follow-up take() starts, reads on.
Conn::Next Conn::pump(std::vector<Call>& calls) {
  for (int reads = 0;;) {
    if (mode_ != Mode::RPC) return Next::Done;
    if (st_->stopping.load(std::memory_order_acquire)) {
      closeRead("");
      return Next::Done;
    }
    Frame f = frame();
    if (f.end > used_ && !starved_) {
      const bool argument = head_ && (f.value || f.bad);
      if (argument) {
        {
          std::lock_guard lock(calls_mu_);
          if (calls_ >= kMaxCallsPerConnection) {
            over_own_ = true;
            return Next::Hold;
          }
        }
        if (!st_->slots.Take(shared_from_this())) {
          parked_ = true;
          return Next::Hold;
        }
      }
      if (!decode(f, argument, calls)) return Next::Done;
      continue;
    }
    if (eof_ || !read_error_.empty()) {
      closeAtEnd();
      return Next::Done;
    }
    if (!calls.empty() || reads == kReadsPerTurn) return Next::Wait;
    switch (readAvailable()) {
      case ReadResult::Data:
        ++reads;
        starved_ = false;
        continue;
      case ReadResult::Again: return Next::Wait;
      case ReadResult::Closed: continue;
    }
  }
}

// Feeds the decoder the frame: type definitions, then the request header or the argument. With
// the argument comes a call slot, which goes with the call. False when the stream cannot go on.
bool Conn::decode(const Frame& f, bool slot, std::vector<Call>& calls) {
  limit_ = f.end;
  auto giveSlot = [&] {
    if (auto next = st_->slots.Give()) st_->engine.Submit([next] { next->Resume(); });
  };
  auto stop = [&](const Error& e) {
    if (slot) giveSlot();
    closeRead(e.text());
    return false;
  };
  // Definitions alone end where the bytes given end; the value they precede is still to come.
  auto more = [&](const Error& e) { return e.kind() == gob::kEof && !f.value && !f.bad; };
  // The decoder ran out of the bytes given: what it needs has not all arrived (a value goes on in
  // the messages after it when an interface inside it defines types). Decode it again from the
  // same place once more is there.
  const auto mark = dec_.Checkpoint();
  const size_t start = used_;
  dry_ = false;
  auto goesOn = [&] {
    if (!dry_ || f.bad || (f.value && extra_ >= kMaxValueMessages)) return false;
    dec_.Rewind(mark);
    used_ = start;
    if (f.value) ++extra_;
    starved_ = frame().end <= f.end;
    if (slot) giveSlot();
    return true;
  };
  auto takeCall = [&](Call call) {
    head_.reset();
    extra_ = 0;
    {
      std::lock_guard lock(calls_mu_);
      ++calls_;
    }
    calls.push_back(std::move(call));
    return true;
  };
  if (!head_) {
    auto head = dec_.Decode(RequestType());
    if (!head) return more(head.error()) || goesOn() || stop(head.error());
    head_ = std::move(*head);
    extra_ = 0;
    return true;
  }
  std::string sm = head_->field(0).asString();
  uint64_t seq = head_->field(1).asUint();
  auto entry = st_->services.Find(sm);
  if (!entry) {
    auto skipped = dec_.Skip();
    if (!skipped) return more(skipped.error()) || goesOn() || stop(skipped.error());
    return takeCall({nullptr, std::move(sm), seq, {}, std::move(entry.error())});
  }
  auto arg = dec_.Decode(*(*entry)->method.arg);
  if (!arg) {
    if (more(arg.error()) || goesOn()) return true;
    if (arg.error().kind() != gob::kTypeMismatch) return stop(arg.error());
    return takeCall({nullptr, std::move(sm), seq, {}, arg.error().text()});
  }
  (*entry)->calls.fetch_add(1, std::memory_order_relaxed);
  return takeCall({*entry, std::move(sm), seq, std::move(*arg), {}});
}

// After the call: its slot goes to a connection waiting for one, and a connection held at its own
// bound reads on. Both run on this thread once it is done here.
void Conn::callDone() {
  bool wake = false;
  {
    std::lock_guard lock(calls_mu_);
    --calls_;
    wake = std::exchange(over_own_, false);
  }
  auto next = st_->slots.Give();
  if (wake) st_->engine.Defer([self = shared_from_this()] { self->Resume(); });
  if (next) st_->engine.Defer([next] { next->Resume(); });
}

// Reads no more. As Go's server does, running calls still answer: the socket closes when the
// last of them has let go of the connection.
void Conn::closeRead(const std::string& why) {
  if (!why.empty()) log::Printf("rpc: closing connection from {}: {}", peer_, why);
  mode_ = Mode::Done;
}

// The caller closed its side, or reading failed; a request cut short is named in the log.
void Conn::closeAtEnd() {
  if (!read_error_.empty()) return closeRead(read_error_);
  if (used_ == in_.size() && !head_) return closeRead("");
  limit_ = in_.size();
  std::string why = "unexpected EOF";
  if (head_) {
    if (auto rest = dec_.Skip(); !rest) why = rest.error().text();
  } else if (auto head = dec_.Decode(RequestType()); !head) {
    why = head.error().text();
  }
  closeRead(why);
}

// --- Writing replies ---------------------------------------------------------------------------

std::optional<uint64_t> Conn::Send(const std::string& service_method, uint64_t seq, const std::string& error,
                                   const gob::Type* reply_type, const gob::Value* reply) {
  gob::Value head = gob::Value::Struct(3);
  head.field(0).v = service_method;
  head.field(1).v = seq;
  head.field(2).v = error;
  std::lock_guard lock(write_mu_);
  if (broken_) return std::nullopt;
  gob::Chunks out;
  Status st = enc_.Encode(ResponseType(), head, out);
  if (st) {
    st = error.empty() ? enc_.Encode(*reply_type, *reply, out)
                       : enc_.Encode(InvalidRequestType(), gob::Value::Struct(0), out);
  }
  if (st) st = writeAll(fd_, out.pieces());
  if (!st) {
    // The encoder now believes in definitions the peer never got: the stream cannot go on.
    broken_ = true;
    Shutdown();
    return std::nullopt;
  }
  written_ += out.size();
  return written_;
}

// The send queue counts written bytes not yet acknowledged; a connection reset empties it too,
// so a closed connection never counts as acknowledgement.
bool Conn::Acknowledged(uint64_t end) {
  auto deadline = std::chrono::steady_clock::now() + kDeliveryWait;
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    {
      std::lock_guard lock(write_mu_);
      int unsent = 0;
      tcp_info info{};
      socklen_t len = sizeof info;
      if (::ioctl(fd_, SIOCOUTQ, &unsent) != 0) return false;
      if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE) return false;
      if (written_ - static_cast<uint64_t>(unsent) >= end) return true;
      if (broken_) return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
}

}  // namespace platform::netrpc
