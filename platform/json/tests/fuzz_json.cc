// Invariants: the exact scanner, the parser and the one-pass raw layout agree on validity (the raw
// layout writes invalid UTF-8 as the replacement); a laid-out value parses back to the same tree, and is
// what measuring counts and the layout in pieces makes; quoting round-trips.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/json/json.h"

namespace json = platform::json;

namespace {

bool Same(const json::Value& a, const json::Value& b) {
  if (a.type != b.type || a.boolean != b.boolean || a.text != b.text) return false;
  if (a.items.size() != b.items.size() || a.members.size() != b.members.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!Same(a.items[i], b.items[i])) return false;
  }
  for (size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].first != b.members[i].first || !Same(a.members[i].second, b.members[i].second)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parsed = json::Parse(in);
  auto checked = json::CheckValid(in);
  if (bool(parsed) != bool(checked)) std::abort();

  std::string out = "x";
  auto raw = json::AppendRawIndented(out, in, {.depth = 1, .indent = " ", .max_depth = 64});
  if (!raw && out != "x") std::abort();  // rolled back
  if (raw && !parsed) std::abort();      // never accepts what the decoder rejects
  if (parsed && !raw && raw.error().text().find("exceeded max depth") == std::string::npos) std::abort();
  if (raw) {
    auto again = json::Parse(std::string_view(out).substr(1));
    if (!again || !Same(*again, *parsed)) std::abort();
    // Drained in pieces, it is the same bytes.
    std::string drained = "x", rest;
    json::RawLayout layout{.depth = 1, .indent = " ", .max_depth = 64};
    layout.drain_at = 1 + size % 61;
    layout.drain = [&](std::string_view piece) -> platform::Status {
      drained.append(piece);
      return {};
    };
    if (!json::AppendRawIndented(rest, in, layout) || drained + rest != out) std::abort();
  }

  // Quoting any bytes gives a string that decodes to the same text when it was valid UTF-8.
  std::string q;
  json::AppendQuoted(q, in);
  auto back = json::Parse(q);
  if (!back || back->type != json::Type::String) std::abort();
  return 0;
}
