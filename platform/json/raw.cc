// The one-pass validator and re-layout of embedded JSON. Spool files can be hundreds of MiB, so
// plain string runs are found sixteen bytes at a time (SSE2, part of the x86-64 baseline; eight
// elsewhere) and copied in bulk, and nothing is allocated per byte or per token.

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/json/json.h"
#include "platform/json/scanner.h"
#include "platform/json/unquote.h"
#include "platform/json/utf8.h"

namespace platform::json {
namespace {


// String bytes that end a plain run: quote, backslash, controls, < > &, and every non-ASCII byte.
constexpr std::array<bool, 256> kStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

constexpr std::array<bool, 256> kSpace = [] {
  std::array<bool, 256> t{};
  for (char c : {' ', '\t', '\n', '\r'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

#if defined(__SSE2__)
// Offset of the first stop byte among the 16 at p, or 16. Signed compare: bytes >= 0x80 are
// negative, so one "less than 0x20" catches both controls and non-ASCII.
inline unsigned firstStop16(const unsigned char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i m = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
  const unsigned mask = unsigned(_mm_movemask_epi8(m));
  return mask == 0 ? 16 : unsigned(__builtin_ctz(mask));
}
#else
inline bool anyStop8(const unsigned char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t x;
  std::memcpy(&x, p, 8);
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t r = x & kHigh;
  r |= (x - kOnes * 0x20) & ~x & kHigh;
  r |= hasZero(x ^ (kOnes * '"')) | hasZero(x ^ (kOnes * '\\'));
  r |= hasZero(x ^ (kOnes * '<')) | hasZero(x ^ (kOnes * '>')) | hasZero(x ^ (kOnes * '&'));
  return r != 0;
}
#endif

inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

class RawWriter {
 public:
  RawWriter(std::string& out, std::string_view raw, const RawLayout& layout,
            const std::function<void(const RawMember&)>& on_member)
      : out_(out),
        p_(reinterpret_cast<const unsigned char*>(raw.data())),
        end_(p_ + raw.size()),
        layout_(layout),
        on_member_(on_member),
        spaces_only_(layout.indent.find_first_not_of(' ') == std::string_view::npos) {}

  // False on any fault; reason_ is set only for faults the exact scanner does not see.
  bool Run() {
    for (;;) {
      if (overflow_) return false;
      skipSpace();
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      const unsigned char* start = p_;
      switch (c) {
        case '{':
        case '[': {
          const unsigned char close = c == '{' ? '}' : ']';
          notify(c == '{' ? Type::Object : Type::Array, {});
          if (size_t(layout_.depth) + stack_.size() + 1 > size_t(layout_.max_depth)) {
            reason_ = "invalid character '" + std::string(1, char(c)) + "' exceeded max depth";
            return false;
          }
          ++p_;
          skipSpace();
          if (p_ < end_ && *p_ == close) {
            ++p_;
            put(char(c));
            put(char(close));
            break;
          }
          stack_.push_back(char(c));
          put(char(c));
          newline();
          if (c == '{' && !key()) return false;
          continue;
        }
        case '"':
          if (!string()) return false;
          notify(Type::String, span(start));
          break;
        case 't':
          if (!word("true")) return false;
          notify(Type::Bool, span(start));
          break;
        case 'f':
          if (!word("false")) return false;
          notify(Type::Bool, span(start));
          break;
        case 'n':
          if (!word("null")) return false;
          notify(Type::Null, span(start));
          break;
        default:
          if (!number()) return false;
          notify(Type::Number, span(start));
      }
      // After a value: close containers until a comma asks for the next value.
      for (;;) {
        if (overflow_) return false;
        skipSpace();
        if (stack_.empty()) return p_ == end_;
        if (p_ == end_) return false;
        const unsigned char d = *p_++;
        if (d == ',') {
          put(',');
          newline();
          if (stack_.back() == '{' && !key()) return false;
          break;
        }
        if ((d == '}' && stack_.back() == '{') || (d == ']' && stack_.back() == '[')) {
          stack_.pop_back();
          newline();
          put(char(d));
          continue;
        }
        return false;
      }
    }
  }

  [[nodiscard]] const std::string& reason() const { return reason_; }
  [[nodiscard]] bool overflowed() const { return overflow_; }
  [[nodiscard]] size_t drained() const { return drained_; }
  [[nodiscard]] const std::optional<Error>& drainError() const { return drain_error_; }

  // Gives out its true size again; call once after Run.
  void finish() {
    if (w_ != nullptr && !overflow_) out_.resize(size_t(w_ - out_.data()));
    w_ = wend_ = nullptr;
  }

 private:
  // Output goes through a cursor into the string's spare capacity, which is opened without being
  // written (so untouched reserved pages stay free): per-byte appends with their size and
  // terminator bookkeeping cost more than the scanning.
  void ensure(size_t n) {
    if (size_t(wend_ - w_) < n) grow(n);
  }
  void grow(size_t n) {
    if (overflow_) return discard(n);
    size_t used = w_ == nullptr ? out_.size() : size_t(w_ - out_.data());
    out_.resize(used);
    if (layout_.drain && used > 0 && used + n > layout_.drain_at) {
      if (auto st = layout_.drain(out_); !st) {
        drain_error_ = st.error();
        overflow_ = true;
        return discard(n);
      }
      drained_ += used;
      out_.clear();
      used = 0;
    }
    if (drained_ + used + n > layout_.max_size) {
      // Past the bound: the rest goes nowhere and Run stops at its next step.
      overflow_ = true;
      return discard(n);
    }
    if (out_.capacity() - used < n + kMinRoom) {
      // A bounded layout grows straight to its bound (or its drain's size): each move holds two
      // copies at once, and room reserved but never written costs nothing.
      const size_t want = layout_.drain ? std::max(layout_.drain_at, used + n) + kMinRoom
                          : layout_.max_size != SIZE_MAX ? std::max(layout_.max_size, used + n)
                                                         : std::max(out_.capacity() * 2, used + n + kMinRoom);
      out_.reserve(want);
    }
    out_.resize_and_overwrite(out_.capacity(), [](char*, size_t size) { return size; });
    w_ = out_.data() + used;
    // Room already reserved past the bound is not for this value.
    wend_ = out_.data() + std::min(out_.size(), layout_.max_size - drained_);
  }
  void discard(size_t n) {
    if (sink_.size() < n) sink_.resize(n);
    w_ = sink_.data();
    wend_ = w_ + sink_.size();
  }
  void put(char c) {
    ensure(1);
    *w_++ = c;
  }
  void put(std::string_view s) {
    // A long run goes in bounded steps, so that a drained layout holds no more than its drain's
    // size of it at once.
    while (s.size() > kPutStep) {
      ensure(kPutStep);
      std::memcpy(w_, s.data(), kPutStep);
      w_ += kPutStep;
      s.remove_prefix(kPutStep);
    }
    ensure(s.size());
    std::memcpy(w_, s.data(), s.size());
    w_ += s.size();
  }

  std::string_view span(const unsigned char* start) const {
    return {reinterpret_cast<const char*>(start), size_t(p_ - start)};
  }

  void skipSpace() {
    while (p_ < end_ && kSpace[*p_]) ++p_;
  }

  void newline() {
    const size_t level = size_t(layout_.depth) + stack_.size();
    if (spaces_only_) {
      const size_t n = level * layout_.indent.size();
      ensure(n + 1);
      *w_++ = '\n';
      std::memset(w_, ' ', n);
      w_ += n;
    } else {
      put('\n');
      for (size_t i = 0; i < level; ++i) put(layout_.indent);
    }
  }

  void notify(Type type, std::string_view literal) {
    if (!member_pending_ || stack_.size() != 1) return;
    member_pending_ = false;
    on_member_(RawMember{member_key_, type, literal});
  }

  // A member name, its colon, and the white space up to its value.
  bool key() {
    skipSpace();
    if (p_ == end_ || *p_ != '"') return false;
    const unsigned char* start = p_;
    if (!string()) return false;
    if (on_member_ && stack_.size() == 1 && stack_[0] == '{') {
      std::string_view body(reinterpret_cast<const char*>(start) + 1, size_t(p_ - start) - 2);
      if (body.find('\\') == std::string_view::npos) {
        member_key_ = body;
      } else {
        scratch_.clear();
        detail::Unquote(scratch_, body);
        member_key_ = scratch_;
      }
      member_pending_ = true;
    }
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    put(std::string_view(": "));
    skipSpace();
    return true;
  }

  // At the opening quote. Copies the string, escaping < > & U+2028 U+2029.
  bool string() {
    const unsigned char* run = p_++;
    auto flush = [&](const unsigned char* upto) {
      put(std::string_view(reinterpret_cast<const char*>(run), size_t(upto - run)));
    };
    for (;;) {
#if defined(__SSE2__)
      while (end_ - p_ >= 16) {
        const unsigned n = firstStop16(p_);
        p_ += n;
        if (n < 16) break;
      }
#else
      while (end_ - p_ >= 8 && !anyStop8(p_)) p_ += 8;
#endif
      while (p_ < end_ && !kStop[*p_]) ++p_;
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        flush(p_);
        return true;
      }
      if (c == '\\') {
        if (end_ - p_ < 2) return false;
        const unsigned char e = p_[1];
        if (e == 'u') {
          if (end_ - p_ < 6) return false;
          for (int i = 2; i < 6; ++i) {
            if (!isHex(p_[i])) return false;
          }
          p_ += 6;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
        p_ += 2;
        continue;
      }
      if (c < 0x20) return false;
      if (c < 0x80) {  // < > &
        flush(p_);
        put(std::string_view(c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026"));
        run = ++p_;
        continue;
      }
      const detail::Rune r = detail::DecodeMultiByte(p_, size_t(end_ - p_));
      if (r.size == 1) {
        flush(p_);
        put(std::string_view("\\ufffd"));
        run = ++p_;
        continue;
      }
      if (r.r == 0x2028 || r.r == 0x2029) {
        flush(p_);
        put(std::string_view(r.r == 0x2028 ? "\\u2028" : "\\u2029"));
        run = p_ + 3;
      }
      p_ += r.size;
    }
  }

  bool word(std::string_view w) {
    if (size_t(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    put(w);
    p_ += w.size();
    return true;
  }

  bool number() {
    const unsigned char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    put(std::string_view(reinterpret_cast<const char*>(start), size_t(p_ - start)));
    return true;
  }

  static constexpr size_t kMinRoom = 4096;
  static constexpr size_t kPutStep = 64 << 10;

  std::string& out_;
  char* w_ = nullptr;
  char* wend_ = nullptr;
  const unsigned char* p_;
  const unsigned char* end_;
  const RawLayout& layout_;
  const std::function<void(const RawMember&)>& on_member_;
  bool spaces_only_;
  std::string stack_;  // open containers, '{' or '['
  bool member_pending_ = false;
  std::string_view member_key_;
  std::string scratch_;
  std::string reason_;
  bool overflow_ = false;
  std::string sink_;  // where output past max_size goes
  size_t drained_ = 0;
  std::optional<Error> drain_error_;
};

// Failures are rare: let the exact scanner word them.
Error failure(const RawWriter& w, std::string_view raw, const RawLayout& layout) {
  std::string text = detail::CheckValidText(raw);
  if (text.empty() && w.overflowed()) {
    return Error("json: laid out value exceeds " + std::to_string(layout.max_size) + " bytes", Errc::LayoutTooLarge);
  }
  if (text.empty()) text = w.reason().empty() ? std::string("json: invalid value") : w.reason();
  return Error(std::move(text));
}

}  // namespace

Status AppendRawIndented(std::string& out, std::string_view raw, const RawLayout& layout,
                         const std::function<void(const RawMember&)>& on_member) {
  const size_t rollback = out.size();
  RawWriter w(out, raw, layout, on_member);
  const bool ok = w.Run();
  w.finish();
  if (ok) return {};
  // What a drain took is its owner's to take back.
  if (w.drained() > 0) {
    out.clear();
  } else {
    out.resize(rollback);
  }
  if (w.drainError()) return fail(*w.drainError());
  return fail(failure(w, raw, layout));
}

}  // namespace platform::json
