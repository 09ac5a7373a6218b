#include "platform/netrpc/request_reader.h"

#include <algorithm>
#include <cstring>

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

// The messages held whole from the read position on, up to and with the first value (as opposed
// to a type definition) and the extra_ messages after it that the value turned out to need. At a
// message the decoder will refuse (a bad length, one over the bound) the frame runs to the
// buffer's end, so that the decoder meets the fault and names it.
RequestReader::Frame RequestReader::frame() const {
  std::string_view buf(in_);
  size_t pos = used_;
  size_t after_value = 0;
  for (bool value = false;;) {
    uint64_t len = 0;
    size_t at = pos;
    bool bad = false;
    if (!readUint(buf, at, len, bad)) return {pos};
    if (bad || len == 0 || len > kMaxRequestMessage) return {buf.size(), true, true};
    if (buf.size() - at < len) return {pos};
    std::string_view msg = buf.substr(at, len);
    size_t id_at = 0;
    uint64_t id = 0;
    if (!readUint(msg, id_at, id, bad) || bad) return {buf.size(), true, true};
    pos = at + len;
    if (value && ++after_value == extra_) return {pos, true};
    if (!value && (id & 1) == 0) {  // gob's signed integers keep the sign in the low bit
      value = true;
      if (extra_ == 0) return {pos, true};
    }
  }
}

Result<std::optional<Request>> RequestReader::Next() {
  for (;;) {
    const Frame f = frame();
    if (!f.whole && f.end == used_) return std::nullopt;
    limit_ = f.end;
    const auto mark = dec_.Checkpoint();
    const size_t start = used_;
    dry_ = false;
    // The decoder ran out of the bytes given: decoded again from the same place once more are
    // here. With the frame whole, the value goes on in the messages after it (definitions of types
    // first met inside an interface value), so the frame takes one more; a fault in the bytes
    // given shows at once either way.
    auto later = [&] {
      if (!dry_ || f.bad || (f.whole && extra_ >= kMaxValueMessages)) return false;
      dec_.Rewind(mark);
      used_ = start;
      if (f.whole) ++extra_;
      return true;
    };
    auto done = [&](Request r) -> Result<std::optional<Request>> {
      head_.reset();
      extra_ = 0;
      return std::optional<Request>(std::move(r));
    };
    if (!head_) {
      auto head = dec_.Decode(RequestType());
      if (!head && later()) {
        if (f.whole) continue;
        return std::nullopt;
      }
      if (!head) return std::unexpected(head.error());
      head_ = std::move(*head);
      extra_ = 0;
      continue;
    }
    std::string sm = head_->field(0).asString();
    const uint64_t seq = head_->field(1).asUint();
    auto entry = services_.Find(sm);
    if (!entry) {
      auto skipped = dec_.Skip();
      if (!skipped && later()) {
        if (f.whole) continue;
        return std::nullopt;
      }
      if (!skipped) return std::unexpected(skipped.error());
      return done({nullptr, std::move(sm), seq, {}, std::move(entry.error())});
    }
    auto arg = dec_.Decode(*(*entry)->method.arg);
    if (!arg && later()) {
      if (f.whole) continue;
      return std::nullopt;
    }
    if (!arg && !arg.error().is(gob::Errc::TypeMismatch)) return std::unexpected(arg.error());
    if (!arg) return done({nullptr, std::move(sm), seq, {}, arg.error().text()});
    return done({*entry, std::move(sm), seq, std::move(*arg), {}});
  }
}

std::string RequestReader::AtEnd() const { return Idle() ? std::string() : std::string("unexpected EOF"); }

void RequestReader::compact() {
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

}  // namespace platform::netrpc
