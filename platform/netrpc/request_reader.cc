#include "platform/netrpc/request_reader.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/netrpc/protocol.h"

namespace platform::netrpc {
namespace {

// A drained buffer keeps at most this much memory: idle callers hold a few bytes each.
constexpr size_t kKeptBuffer = 4 << 10;

// gob's unsigned integer: one byte below 128, else a byte holding the negated count of the
// big-endian bytes that follow. False when the bytes end first.
bool readUint(std::string_view buf, size_t& pos, uint64_t& out, bool& bad) {
  if (pos >= buf.size()) return false;
  auto first = static_cast<uint8_t>(buf[pos]);
  if (first < 0x80) {
    out = first;
    ++pos;
    return true;
  }
  size_t n = static_cast<uint8_t>(-static_cast<int8_t>(first));
  if (n > 8) {
    bad = true;
    return true;
  }
  if (buf.size() - pos < n + 1) return false;
  out = 0;
  for (size_t i = 1; i <= n; ++i) out = out << 8 | static_cast<uint8_t>(buf[pos + i]);
  pos += n + 1;
  return true;
}

}  // namespace

RequestReader::RequestReader(const Services& services)
    : services_(services), dec_(feed_, gob::Limits{.max_message = kMaxRequestMessage}) {}

void RequestReader::Append(std::string_view bytes) {
  compact();
  in_.append(bytes);
}

Result<size_t> RequestReader::Feed::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), r_.limit_ - r_.used_);
  if (n == 0) r_.dry_ = true;
  std::memcpy(buf.data(), r_.in_.data() + r_.used_, n);
  r_.used_ += n;
  return n;
}

// Walks the whole messages past scanned_: each is a type definition (a negative type id) or a
// value. A message the decoder would refuse (a bad length, one past the bound) stops the frame
// with a fault, said when the request it belongs to is reached.
void RequestReader::scan() {
  std::string_view buf(in_);
  while (fault_.empty() && !frameWhole()) {
    size_t at = scanned_;
    uint64_t len = 0;
    bool bad = false;
    if (!readUint(buf, at, len, bad)) return;
    if (bad || len == 0) {
      fault_ = "gob: corrupt message length";
      return;
    }
    if (len > kMaxRequestMessage) {
      fault_ = fmt::format("rpc: request message of {} bytes exceeds the limit of {} bytes", len, kMaxRequestMessage);
      return;
    }
    if (buf.size() - at < len) return;
    std::string_view msg = buf.substr(at, len);
    size_t id_at = 0;
    uint64_t id = 0;
    if (!readUint(msg, id_at, id, bad) || bad) {
      fault_ = "gob: corrupt type id";
      return;
    }
    scanned_ = at + len;
    if (value_seen_) {
      ++after_value_;
    } else if ((id & 1) == 0) {  // gob's signed integers keep the sign in the low bit
      value_seen_ = true;
    }
  }
}

void RequestReader::restartFrame() {
  scanned_ = used_;
  value_seen_ = false;
  after_value_ = 0;
  extra_ = 0;
}

Result<std::optional<Request>> RequestReader::Next() {
  for (;;) {
    scan();
    if (!frameWhole()) {
      if (fault_.empty()) return std::nullopt;
      // The request whose argument is refused gets the fault as its answer; the stream ends after.
      if (head_) {
        std::string sm = head_->field(0).asString();
        const uint64_t seq = head_->field(1).asUint();
        head_.reset();
        return std::optional<Request>(Request{nullptr, std::move(sm), seq, {}, fault_});
      }
      return fail(fault_);
    }
    limit_ = scanned_;
    const auto mark = dec_.Checkpoint();
    const size_t start = used_;
    dry_ = false;
    // A value may go on in messages after it (definitions of types first met inside an interface
    // value): the decoder runs dry inside the frame, which then waits for one more whole message
    // and is decoded again. That is rare and bounded by kMaxValueMessages.
    auto later = [&] {
      if (!dry_ || extra_ >= kMaxValueMessages) return false;
      dec_.Rewind(mark);
      used_ = start;
      ++extra_;
      return true;
    };
    auto done = [&](Request r) -> Result<std::optional<Request>> {
      head_.reset();
      restartFrame();
      return std::optional<Request>(std::move(r));
    };
    if (!head_) {
      auto head = dec_.Decode(RequestType());
      if (!head && later()) continue;
      if (!head) return std::unexpected(head.error());
      head_ = std::move(*head);
      restartFrame();
      continue;
    }
    std::string sm = head_->field(0).asString();
    const uint64_t seq = head_->field(1).asUint();
    auto entry = services_.Find(sm);
    if (!entry) {
      auto skipped = dec_.Skip();
      if (!skipped && later()) continue;
      if (!skipped) return std::unexpected(skipped.error());
      return done({nullptr, std::move(sm), seq, {}, std::move(entry.error())});
    }
    auto arg = dec_.Decode(*(*entry)->method.arg);
    if (!arg && later()) continue;
    if (!arg && !arg.error().is(gob::Errc::TypeMismatch)) return std::unexpected(arg.error());
    if (!arg) return done({nullptr, std::move(sm), seq, {}, arg.error().text()});
    return done({*entry, std::move(sm), seq, std::move(*arg), {}});
  }
}

std::string RequestReader::AtEnd() const { return Idle() ? std::string() : std::string("unexpected EOF"); }

void RequestReader::compact() {
  if (used_ == 0) return;
  scanned_ -= used_;
  if (used_ == in_.size()) {
    in_.clear();
    if (in_.capacity() > kKeptBuffer) std::string().swap(in_);
  } else if (used_ > in_.size() / 2) {
    in_.erase(0, used_);
  } else {
    scanned_ += used_;
    return;
  }
  used_ = 0;
}

}  // namespace platform::netrpc
