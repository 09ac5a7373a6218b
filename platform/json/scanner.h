#pragma once
// A byte-at-a-time JSON scanner that accepts, rejects and words its errors exactly as the
// platform's decoder does, including its quirks at the end of input. Slow but exact: it decides
// validity for Parse and supplies error texts to the fast paths.

#include <string>
#include <string_view>
#include <vector>

namespace platform::json::detail {

inline constexpr size_t kMaxNestingDepth = 10000;

enum class Op { Continue, BeginLiteral, BeginObject, ObjectKey, ObjectValue, EndObject, BeginArray, ArrayValue, EndArray, SkipSpace, End, Error };

class Scanner {
 public:
  Op Step(unsigned char c);
  // Called once after the last byte.
  Op Eof();
  [[nodiscard]] const std::string& error() const { return err_; }

 private:
  enum class State {
    BeginValueOrEmpty, BeginValue, BeginStringOrEmpty, BeginString, EndValue, EndTop,
    InString, InStringEsc, InStringEscU, InStringEscU1, InStringEscU12, InStringEscU123,
    Neg, One, Zero, Dot, Dot0, E, ESign, E0,
    T, Tr, Tru, F, Fa, Fal, Fals, N, Nu, Nul, Error
  };
  enum class Parse : unsigned char { ObjectKey, ObjectValue, ArrayValue };

  Op beginValue(unsigned char c);
  Op endValue(unsigned char c);
  Op zero(unsigned char c);
  Op push(unsigned char c, Parse p, Op ok);
  void pop();
  Op fail(unsigned char c, std::string_view context);
  Op literal(unsigned char c, char want, State next, std::string_view context);

  State state_ = State::BeginValue;
  std::vector<Parse> stack_;
  bool end_top_ = false;
  std::string err_;
};

// The platform's quoting of one offending byte: 'x', '\'', '"', '\x01', 'ï' ...
std::string QuoteChar(unsigned char c);

// Go's checkValid: empty string when text is one valid JSON text, else the error text.
std::string CheckValidText(std::string_view text);

}  // namespace platform::json::detail
