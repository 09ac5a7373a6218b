/*
 * Decodes JSON text into Value trees in two passes. CheckValidText first accepts or rejects the
 * whole text, then Builder walks it again without syntax checks, so its unguarded reads and
 * fixed-length skips hold only for text that passed. Strings and member names both go through
 * Unquote, which resolves escapes and replaces invalid UTF-8.
 */
#include "platform/json/json.h"
#include "platform/json/scanner.h"
#include "platform/json/unquote.h"
#include "platform/json/utf8.h"

namespace platform::json {
namespace detail {

namespace {
// Expects a hex digit; getU4 checks that first.
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// Returns the value of the four hex digits after the 'u', or -1 when they are cut short or not
// hex: "u0041" gives 65.
int getU4(std::string_view s, size_t i) {  // s[i] is the 'u'
  if (i + 5 > s.size()) return -1;
  int r = 0;
  for (size_t k = i + 1; k < i + 5; ++k) {
    auto c = static_cast<unsigned char>(s[k]);
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return -1;
    r = r * 16 + hexValue(c);
  }
  return r;
}
}  // namespace

void Unquote(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c == '\\') {
      if (i + 1 >= n) return;
      const char e = s[i + 1];
      switch (e) {
        case 'b': out.push_back('\b'); i += 2; continue;
        case 'f': out.push_back('\f'); i += 2; continue;
        case 'n': out.push_back('\n'); i += 2; continue;
        case 'r': out.push_back('\r'); i += 2; continue;
        case 't': out.push_back('\t'); i += 2; continue;
        case 'u': {
          int r = getU4(s, i + 1);
          if (r < 0) return;
          i += 6;
          char32_t rune = char32_t(r);
          if (r >= 0xD800 && r < 0xE000) {
            // A valid pair is a high surrogate then an escaped low one; anything else is one bad rune.
            int r2 = (i + 1 < n && s[i] == '\\' && s[i + 1] == 'u') ? getU4(s, i + 1) : -1;
            if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
              rune = 0x10000 + ((char32_t(r) - 0xD800) << 10) + (char32_t(r2) - 0xDC00);
              i += 6;
            } else {
              rune = kReplacement;
            }
          }
          AppendUtf8(out, rune);
          continue;
        }
        default:  // \\ \/ \"
          out.push_back(e);
          i += 2;
          continue;
      }
    }
    if (c < 0x80) {
      size_t j = i + 1;
      while (j < n && p[j] < 0x80 && p[j] != '\\') ++j;
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    Rune r = DecodeMultiByte(p + i, n - i);
    // Size 1 marks an invalid byte, since this branch sees only non-ASCII bytes. A replacement
    // character properly encoded in the input has size 3 and is copied as it is.
    if (r.size == 1) {
      AppendUtf8(out, kReplacement);
    } else {
      out.append(s.data() + i, r.size);
    }
    i += r.size;
  }
}

}  // namespace detail

Value::Value() = default;

Status CheckValid(std::string_view text) {
  std::string err = detail::CheckValidText(text);
  if (!err.empty()) return fail(std::move(err));
  return {};
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Builds the tree of a text already known to be valid, without recursion: nesting may be deep.
class Builder {
 public:
  explicit Builder(std::string_view t) : t_(t) {}

  Value Build() {
    Value root;
    // Holds pointers into the parents' vectors. They stay valid because only the innermost open
    // container grows: a parent gets its next element, which may move its earlier ones, only after
    // the child has been popped.
    std::vector<Value*> open;
    std::string key;
    bool want_value = true;
    // Moves a value to its final place, the root or the innermost container, and returns its
    // address there. In an object it uses up the pending key.
    auto place = [&](Value&& v) -> Value* {
      if (open.empty()) {
        root = std::move(v);
        return &root;
      }
      Value* parent = open.back();
      if (parent->type == Type::Array) {
        parent->items.push_back(std::move(v));
        return &parent->items.back();
      }
      parent->members.emplace_back(std::move(key), std::move(v));
      // A moved-from string has unspecified content, and Unquote would append the next name to it.
      key.clear();
      return &parent->members.back().second;
    };
    for (;;) {
      skip();
      if (want_value) {
        const char c = t_[i_];
        Value v;
        if (c == '{' || c == '[') {
          v.type = c == '{' ? Type::Object : Type::Array;
          // The container is placed while still empty, so its children are built directly inside
          // the tree.
          Value* container = place(std::move(v));
          ++i_;
          skip();
          // An empty container is complete at once and never enters open.
          if (t_[i_] == '}' || t_[i_] == ']') {
            ++i_;
            want_value = false;
            continue;
          }
          open.push_back(container);
          if (c == '{') readKey(key);
          continue;
        }
        if (c == '"') {
          v.type = Type::String;
          detail::Unquote(v.text, stringBody());
        } else if (c == 't' || c == 'f') {
          v.type = Type::Bool;
          v.boolean = c == 't';
          // The first letter settles the word in valid text, so its length is simply skipped.
          i_ += c == 't' ? 4 : 5;
        } else if (c == 'n') {
          i_ += 4;
        } else {
          v.type = Type::Number;
          // This loose character set suffices because the number's form was already checked.
          size_t j = i_;
          while (j < t_.size() && std::string_view("0123456789+-.eE").find(t_[j]) != std::string_view::npos) ++j;
          v.text.assign(t_.substr(i_, j - i_));
          i_ = j;
        }
        place(std::move(v));
        want_value = false;
        continue;
      }
      // Comes before the next read: once the root is complete, i_ may be at the end of the text.
      if (open.empty()) break;
      const char c = t_[i_++];
      if (c == ',') {
        if (open.back()->type == Type::Object) readKey(key);
        want_value = true;
      } else {
        // No check that the bracket fits its opener, as validation did that. want_value stays
        // false, so the parent's comma or closing bracket is handled next.
        open.pop_back();
      }
    }
    return root;
  }

 private:
  void skip() {
    while (i_ < t_.size() && isSpace(t_[i_])) ++i_;
  }
  // At the opening quote; returns what lies between the quotes.
  std::string_view stringBody() {
    // The scan below steps over a backslash together with the character after it, so an escaped
    // quote does not end the string.
    const size_t start = ++i_;
    while (t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
    return t_.substr(start, i_++ - start);
  }
  // Leaves i_ just past the colon, where Build expects the member's value.
  void readKey(std::string& key) {
    skip();
    detail::Unquote(key, stringBody());
    skip();
    ++i_;  // ':'
  }

  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

Result<Value> Parse(std::string_view text) {
  std::string err = detail::CheckValidText(text);
  if (!err.empty()) return fail(std::move(err));
  return Builder(text).Build();
}

}  // namespace platform::json
