#pragma once
// A generator of JSON texts for tests of the layout, shared by the modules that lay documents out.

#include <cstdint>
#include <iterator>
#include <random>
#include <string>

namespace platform::json::test {

// Random JSON texts built from the corners of the layout: every escape, < > & and the line
// separators, invalid and cut-short UTF-8, long plain runs across the scanner's blocks, numbers in
// every form, empty containers with space inside, and white space of every kind between tokens.
class CornerGen {
 public:
  explicit CornerGen(uint32_t seed) : rng_(seed) {}
  std::string Text() {
    std::string out;
    space(out);
    value(out, 0);
    space(out);
    return out;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  void space(std::string& out) {
    static const char* kSpaces[] = {"", "", " ", "\n  ", "\t", "\r\n", "    "};
    out += kSpaces[pick(std::size(kSpaces))];
  }
  void string(std::string& out) {
    static const char* kBits[] = {"a",      "plain text ", "<",      ">",      "&",     "\\n",   "\\u0041", "\\\"",
                                  "\\/",    "\xe2\x80\xa8", "\xe2\x80\xa9", "\xff",    "\xe2\x82", "\xc3\xa9", "\xf0\x9f\x98\x80",
                                  "\xed\xa0\x80", "\xc0\xaf"};
    out += '"';
    const size_t n = pick(6);
    for (size_t i = 0; i < n; ++i) {
      if (pick(4) == 0) out += std::string(pick(40), 'x');
      out += kBits[pick(std::size(kBits))];
    }
    out += '"';
  }
  void value(std::string& out, int depth) {
    static const char* kScalars[] = {"0", "-0", "12345678901234567890", "1.5e+10", "-2.25E-3", "true", "false", "null"};
    const size_t kind = depth > 6 ? pick(2) : pick(4);
    if (kind == 0) return string(out);
    if (kind == 1) {
      out += kScalars[pick(std::size(kScalars))];
      return;
    }
    const bool object = kind == 2;
    out += object ? '{' : '[';
    const size_t n = pick(5);
    if (n == 0) space(out);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      space(out);
      if (object) {
        string(out);
        space(out);
        out += ':';
        space(out);
      }
      value(out, depth + 1);
      space(out);
    }
    out += object ? '}' : ']';
  }
  std::mt19937 rng_;
};

}  // namespace platform::json::test
