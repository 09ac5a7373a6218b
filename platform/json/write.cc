/*
 * Appends JSON strings and flat string-to-string objects to a caller's buffer. AppendQuoted copies
 * unescaped runs whole and breaks them only where an escape is needed; AppendStringObject passes
 * keys and values through it and adds the punctuation and optional indentation.
 */
#include <array>

#include "platform/json/json.h"
#include "platform/json/utf8.h"

namespace platform::json {
namespace {

// Bytes below 0x80 that go out as they are; the others are escaped.
constexpr std::array<bool, 128> kSafe = [] {
  // Entries start false, so control bytes below 0x20 are escaped; 0x7F goes out as it is.
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.push_back('"');
  size_t start = 0;
  // Bytes from start up to i are pending. Each escape flushes them first, then moves start past
  // the input it replaced, so nothing is lost or written twice.
  auto flush = [&](size_t i) {
    if (start < i) out.append(s.data() + start, i - start);
  };
  for (size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (kSafe[b]) {
        ++i;
        continue;
      }
      flush(i);
      out.push_back('\\');
      switch (b) {
        case '\\':
        case '"':
          out.push_back(char(b));
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        default:
          out.append("u00");
          out.push_back(detail::kHex[b >> 4]);
          out.push_back(detail::kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const detail::Rune r = detail::DecodeMultiByte(p + i, n - i);
    // Size 1 means a bad byte, and decoding resumes at the next one. A correctly encoded U+FFFD
    // has size 3 and is copied unchanged.
    if (r.size == 1) {
      flush(i);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (r.r == 0x2028 || r.r == 0x2029) {
      flush(i);
      out.append("\\u202");
      out.push_back(detail::kHex[r.r & 0xF]);
      start = i + r.size;
    }
    i += r.size;
  }
  flush(n);
  out.push_back('"');
}

void AppendStringObject(std::string& out, std::span<const std::pair<std::string_view, std::string_view>> members,
                        std::string_view indent) {
  // An empty indent gives {"a":"b"} on one line; otherwise each member gets its own line. No
  // members gives {} either way.
  const bool compact = indent.empty();
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    if (!compact) {
      out.push_back('\n');
      out.append(indent);
    }
    AppendQuoted(out, key);
    out.append(compact ? ":" : ": ");
    AppendQuoted(out, value);
  }
  if (!compact && !members.empty()) out.push_back('\n');
  out.push_back('}');
}

}  // namespace platform::json
