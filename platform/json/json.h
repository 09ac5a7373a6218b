#pragma once
// JSON with the platform's semantics: lenient decoding into records, exact escaping and layout.
// (Contract header: the implementation and any additions belong to this module.)

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace platform::json {

// ---- Writing ----

// Appends s as a JSON string: quote and backslash escaped; \n \r \t; other bytes below 0x20 as
// \u00XX (lower-case hex); < > & as \u003c \u003e \u0026; U+2028/U+2029 as \u2028/\u2029;
// each byte of invalid UTF-8 as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

// ---- Reading ----

enum class Type { Null, Bool, Number, String, Array, Object };

struct Value {
  Type type = Type::Null;
  bool boolean = false;
  std::string text;  // String: decoded text; Number: the literal as written
  std::vector<Value> items;                            // Array
  std::vector<std::pair<std::string, Value>> members;  // Object: input order, duplicates kept
};

// Parses exactly one JSON text, white space around it allowed. Error texts as the platform's
// decoder gives them ("unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value", "invalid character 'x' after top-level value", ...).
[[nodiscard]] Result<Value> Parse(std::string_view text);

// One field of a record being decoded.
struct Field {
  std::string_view key;  // the JSON key
  // Stores a non-null value; returns an error for a value of the wrong JSON type.
  std::function<Status(const Value&)> assign;
};

// A text field; any non-string value is an error of the platform's form
// ("json: cannot unmarshal number into Go struct field <Record>.<key> of type string").
[[nodiscard]] Field StringField(std::string_view key, std::string& target);
// A nested record.
[[nodiscard]] Field ObjectField(std::string_view key, std::string_view record_name, std::vector<Field> fields);

// Decodes a whole text into a record: each member goes to the field whose key matches exactly or,
// failing that, ignoring letter case; later members overwrite earlier ones; null and missing keys
// leave a field as it is; other keys are ignored. A wrong type is an error but every other member
// is still decoded. A syntax error, empty input or data after the value decodes nothing. A
// top-level null decodes nothing and is no error; any other non-object is an error.
[[nodiscard]] Status Unmarshal(std::string_view text, std::string_view record_name, std::span<const Field> fields);

}  // namespace platform::json
