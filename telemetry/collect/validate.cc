/*
 * Judges a JSON text by its first byte, then by the types of its top-level members.
 * AppendTelemetryInfo turns away what can be neither object nor null, then has
 * json::AppendRawIndented walk the text and hand members to checkMember. A type error met on the
 * way is only remembered, so a later failure of the layout itself wins over it.
 */
#include "telemetry/collect/validate.h"

#include <charconv>
#include <optional>
#include <string>

#include "platform/json/json.h"
#include "telemetry/collect/document.h"

namespace telemetry::agent {
namespace json = platform::json;

namespace {

constexpr std::string_view kRecord = "TelemetryInfoFormat";
constexpr std::string_view kRecordQualified = "main.TelemetryInfoFormat";
constexpr std::string_view kServiceKey = "YAVService";
constexpr std::string_view kTimestampKey = "timestamp";


std::string_view typeWord(json::Type t) {
  switch (t) {
    case json::Type::Null: return "null";
    case json::Type::Bool: return "bool";
    case json::Type::Number: return "number";
    case json::Type::String: return "string";
    case json::Type::Array: return "array";
    case json::Type::Object: return "object";
  }
  return "value";
}

// The first type error of a top-level member, in member order, as decoding would report it.
std::optional<platform::Error> checkMember(const json::RawMember& m) {
  if (json::KeyMatches(kServiceKey, m.key)) {
    if (m.type == json::Type::String || m.type == json::Type::Null) return std::nullopt;
    return json::FieldTypeMismatch(kRecord, kServiceKey, typeWord(m.type), "string");
  }
  if (json::KeyMatches(kTimestampKey, m.key)) {
    if (m.type == json::Type::Null) return std::nullopt;
    if (m.type != json::Type::Number) return json::FieldTypeMismatch(kRecord, kTimestampKey, typeWord(m.type), "int64");
    int64_t n = 0;
    const char* end = m.literal.data() + m.literal.size();
    // The whole literal must be consumed: -5 passes, 1.0 and 1e3 stop at '.' and 'e', and
    // 9223372036854775808 is out of range.
    auto [ptr, ec] = std::from_chars(m.literal.data(), end, n);
    if (ec == std::errc() && ptr == end) return std::nullopt;
    return json::FieldTypeMismatch(kRecord, kTimestampKey, "number " + std::string(m.literal), "int64");
  }
  return std::nullopt;
}

// Expects valid JSON starting with neither '{' nor 'n', so one byte settles the type and the
// default is left with a digit or minus sign.
json::Type topLevelType(char c) {
  switch (c) {
    case '[': return json::Type::Array;
    case '"': return json::Type::String;
    case 't':
    case 'f': return json::Type::Bool;
    default: return json::Type::Number;
  }
}

}  // namespace

platform::Status AppendTelemetryInfo(std::string& out, std::string_view content, size_t max_size,
                                     std::function<platform::Status(std::string_view)> drain) {
  const size_t first = content.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (content[first] != '{' && content[first] != 'n')) {
    // Rejected either way; the syntax error, when there is one, is the one to report.
    if (auto st = json::CheckValid(content); !st) return st;
    // For blank content first is npos; this read relies on CheckValid having returned, as blank
    // text is not JSON.
    return platform::fail(json::TypeMismatch(typeWord(topLevelType(content[first])), kRecordQualified));
  }
  std::optional<platform::Error> member_error;
  // Taken before drain is moved into layout, after which it no longer tells whether one was given.
  const bool drained = bool(drain);
  const size_t before = out.size();
  const json::RawLayout layout{.depth = kEmbedDepth, .max_size = max_size, .drain = std::move(drain)};
  auto onMember = [&](const json::RawMember& m) {
    if (!member_error) member_error = checkMember(m);
  };
  if (auto st = json::AppendRawIndented(out, content, layout, onMember); !st) return st;
  if (!member_error) return {};
  // Once pieces have been drained, before need not match what out holds, so out is emptied instead
  // of cut back.
  if (drained) {
    out.clear();
  } else {
    out.resize(before);
  }
  return platform::fail(std::move(*member_error));
}

}  // namespace telemetry::agent
