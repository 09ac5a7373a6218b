/*
 * Validates JSON one byte at a time with a state machine and builds no tree. Step acts on state_,
 * which says what the next byte may be, while stack_ holds an entry for each open object or array.
 * endValue joins the two: it judges the byte after a finished value by the top of the stack. The
 * first failure puts its text in err_ and moves to the Error state, which keeps it. Callers step
 * through the bytes in order, then call Eof once, as CheckValidText does.
 */
#include "platform/json/scanner.h"

#include "platform/json/utf8.h"

namespace platform::json::detail {
namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether the platform prints a Latin-1 code point as itself when quoting.
bool printable(unsigned c) {
  if (c >= 0x20 && c < 0x7F) return true;
  // Leaves out the control codes from 0x80, the no-break space 0xA0 and the soft hyphen 0xAD,
  // which are not visible in a message.
  return c > 0xA0 && c != 0xAD;
}

}  // namespace

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (printable(c)) {
        AppendUtf8(s, c);
      } else if (c < 0x80) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      }
  }
  s += "'";
  return s;
}

// Returns Op::Error so that handlers can end with it. The state set here overrides one set just
// before, as by beginValue ahead of push.
Op Scanner::fail(unsigned char c, std::string_view context) {
  state_ = State::Error;
  err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
  return Op::Error;
}

// Pushes before testing the size, so 10000 open containers pass and the bracket that opens the
// 10001st fails.
Op Scanner::push(unsigned char c, Parse p, Op ok) {
  stack_.push_back(p);
  if (stack_.size() <= kMaxNestingDepth) return ok;
  return fail(c, "exceeded max depth");
}

// Closing the outermost container completes the text at once; a top-level number or string has to
// wait for another byte or Eof.
void Scanner::pop() {
  stack_.pop_back();
  if (stack_.empty()) {
    state_ = State::EndTop;
    end_top_ = true;
  } else {
    state_ = State::EndValue;
  }
}

Op Scanner::beginValue(unsigned char c) {
  if (isSpace(c)) return Op::SkipSpace;
  switch (c) {
    case '{':
      state_ = State::BeginStringOrEmpty;
      return push(c, Parse::ObjectKey, Op::BeginObject);
    case '[':
      state_ = State::BeginValueOrEmpty;
      return push(c, Parse::ArrayValue, Op::BeginArray);
    case '"':
      state_ = State::InString;
      return Op::BeginLiteral;
    case '-':
      state_ = State::Neg;
      return Op::BeginLiteral;
    case '0':
      state_ = State::Zero;
      return Op::BeginLiteral;
    case 't':
      state_ = State::T;
      return Op::BeginLiteral;
    case 'f':
      state_ = State::F;
      return Op::BeginLiteral;
    case 'n':
      state_ = State::N;
      return Op::BeginLiteral;
  }
  if (c >= '1' && c <= '9') {
    state_ = State::One;
    return Op::BeginLiteral;
  }
  return fail(c, "looking for beginning of value");
}

Op Scanner::endValue(unsigned char c) {
  // With nothing open, the value was the whole text and c lies beyond it. EndTop judges c and
  // never comes back here, so Step recurses only once.
  if (stack_.empty()) {
    state_ = State::EndTop;
    end_top_ = true;
    return Step(c);
  }
  // A number has no closing byte, so its state must be left here: in [1 2] the space moves One to
  // EndValue, and the 2 then fails instead of extending the number.
  if (isSpace(c)) {
    state_ = State::EndValue;
    return Op::SkipSpace;
  }
  switch (stack_.back()) {
    case Parse::ObjectKey:
      if (c == ':') {
        stack_.back() = Parse::ObjectValue;
        state_ = State::BeginValue;
        return Op::ObjectKey;
      }
      return fail(c, "after object key");
    case Parse::ObjectValue:
      if (c == ',') {
        stack_.back() = Parse::ObjectKey;
        // BeginString does not accept '}', so {"a":1,} fails; BeginValue below likewise rejects
        // [1,].
        state_ = State::BeginString;
        return Op::ObjectValue;
      }
      if (c == '}') {
        pop();
        return Op::EndObject;
      }
      return fail(c, "after object key:value pair");
    case Parse::ArrayValue:
      if (c == ',') {
        state_ = State::BeginValue;
        return Op::ArrayValue;
      }
      if (c == ']') {
        pop();
        return Op::EndArray;
      }
      return fail(c, "after array element");
  }
  return Op::Error;
}

// Takes the byte after a complete integer part. A digit after a leading 0 is not accepted, so in
// 01 the value ends at 0 and the 1 is rejected as a byte that cannot follow it.
Op Scanner::zero(unsigned char c) {
  if (c == '.') {
    state_ = State::Dot;
    return Op::Continue;
  }
  if (c == 'e' || c == 'E') {
    state_ = State::E;
    return Op::Continue;
  }
  return endValue(c);
}

Op Scanner::literal(unsigned char c, char want, State next, std::string_view context) {
  if (c == static_cast<unsigned char>(want)) {
    state_ = next;
    return Op::Continue;
  }
  return fail(c, context);
}

Op Scanner::Step(unsigned char c) {
  switch (state_) {
    case State::BeginValueOrEmpty:
      if (isSpace(c)) return Op::SkipSpace;
      if (c == ']') return endValue(c);
      return beginValue(c);
    case State::BeginValue:
      return beginValue(c);
    case State::BeginStringOrEmpty:
      if (isSpace(c)) return Op::SkipSpace;
      if (c == '}') {
        // endValue accepts '}' only after a member's value, so the empty object poses as having
        // one; with ObjectKey on top it would demand a colon.
        stack_.back() = Parse::ObjectValue;
        return endValue(c);
      }
      [[fallthrough]];
    case State::BeginString:
      if (isSpace(c)) return Op::SkipSpace;
      if (c == '"') {
        state_ = State::InString;
        return Op::BeginLiteral;
      }
      return fail(c, "looking for beginning of object key string");
    case State::EndValue:
      return endValue(c);
    case State::EndTop:
      // The result of fail is dropped: the offending byte still returns Op::End, and the error
      // shows on the next Step or in Eof. Without the call to Eof, 1 x would pass as valid.
      if (!isSpace(c)) fail(c, "after top-level value");
      return Op::End;
    case State::InString:
      if (c == '"') {
        state_ = State::EndValue;
        return Op::Continue;
      }
      if (c == '\\') {
        state_ = State::InStringEsc;
        return Op::Continue;
      }
      if (c < 0x20) return fail(c, "in string literal");
      return Op::Continue;
    case State::InStringEsc:
      switch (c) {
        case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
          state_ = State::InString;
          return Op::Continue;
        case 'u':
          state_ = State::InStringEscU;
          return Op::Continue;
      }
      return fail(c, "in string escape code");
    case State::InStringEscU:
    case State::InStringEscU1:
    case State::InStringEscU12:
    case State::InStringEscU123:
      if (!isHex(c)) return fail(c, "in \\u hexadecimal character escape");
      state_ = state_ == State::InStringEscU     ? State::InStringEscU1
               : state_ == State::InStringEscU1  ? State::InStringEscU12
               : state_ == State::InStringEscU12 ? State::InStringEscU123
                                                 : State::InString;
      return Op::Continue;
    case State::Neg:
      if (c == '0') {
        state_ = State::Zero;
        return Op::Continue;
      }
      if (c >= '1' && c <= '9') {
        state_ = State::One;
        return Op::Continue;
      }
      return fail(c, "in numeric literal");
    case State::One:
      if (isDigit(c)) return Op::Continue;
      return zero(c);
    case State::Zero:
      return zero(c);
    case State::Dot:
      if (isDigit(c)) {
        state_ = State::Dot0;
        return Op::Continue;
      }
      return fail(c, "after decimal point in numeric literal");
    case State::Dot0:
      if (isDigit(c)) return Op::Continue;
      if (c == 'e' || c == 'E') {
        state_ = State::E;
        return Op::Continue;
      }
      return endValue(c);
    case State::E:
      if (c == '+' || c == '-') {
        state_ = State::ESign;
        return Op::Continue;
      }
      [[fallthrough]];
    case State::ESign:
      if (isDigit(c)) {
        state_ = State::E0;
        return Op::Continue;
      }
      return fail(c, "in exponent of numeric literal");
    case State::E0:
      if (isDigit(c)) return Op::Continue;
      return endValue(c);
    case State::T: return literal(c, 'r', State::Tr, "in literal true (expecting 'r')");
    case State::Tr: return literal(c, 'u', State::Tru, "in literal true (expecting 'u')");
    case State::Tru: return literal(c, 'e', State::EndValue, "in literal true (expecting 'e')");
    case State::F: return literal(c, 'a', State::Fa, "in literal false (expecting 'a')");
    case State::Fa: return literal(c, 'l', State::Fal, "in literal false (expecting 'l')");
    case State::Fal: return literal(c, 's', State::Fals, "in literal false (expecting 's')");
    case State::Fals: return literal(c, 'e', State::EndValue, "in literal false (expecting 'e')");
    case State::N: return literal(c, 'u', State::Nu, "in literal null (expecting 'u')");
    case State::Nu: return literal(c, 'l', State::Nul, "in literal null (expecting 'l')");
    case State::Nul: return literal(c, 'l', State::EndValue, "in literal null (expecting 'l')");
    case State::Error:
      return Op::Error;
  }
  return Op::Error;
}

// err_ comes first, since end_top_ is already true when junk follows a complete value. The extra
// space ends a pending value: 12 becomes complete, [1 stays open and gets the unexpected end text,
// and 1. fails on the space itself, so its message names ' '.
Op Scanner::Eof() {
  if (!err_.empty()) return Op::Error;
  if (end_top_) return Op::End;
  Step(' ');
  if (end_top_) return Op::End;
  if (err_.empty()) {
    state_ = State::Error;
    err_ = "unexpected end of JSON input";
  }
  return Op::Error;
}

std::string CheckValidText(std::string_view text) {
  Scanner s;
  for (char c : text) {
    if (s.Step(static_cast<unsigned char>(c)) == Op::Error) return s.error();
  }
  if (s.Eof() == Op::Error) return s.error();
  return {};
}

}  // namespace platform::json::detail
