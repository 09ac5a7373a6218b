#pragma once
// JSON with the platform's semantics: lenient decoding into records, exact escaping and layout.
// (Contract header: the implementation and any additions belong to this module.)

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace platform::json {

// Error kinds.
enum class Errc {
  UnmarshalType,   // a value of the wrong JSON type
  LayoutTooLarge,  // a layout that would pass RawLayout::max_size
};
inline constexpr std::string_view kErrcNames[] = {"UnmarshalType", "LayoutTooLarge"};
inline constexpr ErrorDomain kErrorDomain{"json", kErrcNames};
constexpr const ErrorDomain& ErrorDomainOf(Errc) { return kErrorDomain; }

// ---- Writing ----

// Appends s as a JSON string: quote and backslash escaped; \n \r \t; other bytes below 0x20 as
// \u00XX (lower-case hex); < > & as \u003c \u003e \u0026; U+2028/U+2029 as \u2028/\u2029;
// each byte of invalid UTF-8 as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

// Appends an object of string members in order: compact ({"a":"x","b":"y"}) when indent is empty,
// otherwise one member per line, each indented once by indent, closing brace without a line feed.
void AppendStringObject(std::string& out, std::span<const std::pair<std::string_view, std::string_view>> members,
                        std::string_view indent = {});

// ---- Raw embedded values ----

enum class Type { Null, Bool, Number, String, Array, Object };

// One member of a top-level object, as AppendRawIndented meets it.
struct RawMember {
  std::string_view key;      // unescaped
  Type type;                 // the member value's type
  std::string_view literal;  // scalars: the value as written (strings with their quotes); else empty
};

struct RawLayout {
  int depth = 0;                     // nesting level of the line the value starts on
  std::string_view indent = "    ";  // one level of indentation
  int max_depth = 10000;             // nesting limit of the whole document, levels above included
  // out may not grow past this many bytes (Errc::LayoutTooLarge); when out needs more room, it gets
  // room up to this at once, so it moves at most once. With a drain, the bound counts the drained
  // bytes too.
  size_t max_size = SIZE_MAX;
  // When set, out is handed to it whenever it holds drain_at bytes or more, and emptied: a layout
  // far larger than its input goes to its destination in pieces instead of whole in memory. A
  // drain's error stops the layout and is its result.
  std::function<Status(std::string_view)> drain = {};
  size_t drain_at = size_t{1} << 20;
};

// Errc::LayoutTooLarge is the kind of a layout that would pass RawLayout::max_size. Writing stops
// there, so a small input that lays out huge (deep nesting, each line indented) costs at most the
// bound.

// Appends a raw JSON text as a value at layout.depth of an indented document, in one pass:
// validates it (one JSON value, nesting within max_depth), drops white space outside strings,
// keeps escapes and number forms as written, writes < > & U+2028 U+2029 inside strings as escapes
// and each byte of invalid UTF-8 as \ufffd (what the decoder reads it as, so the output is valid
// UTF-8 and decodes to the same values), and breaks lines after { [ and , ("{}" and "[]" stay
// empty). A layout that would pass max_size fails with kind Errc::LayoutTooLarge, unless the input is
// not valid JSON at all, which is reported as such. on_member, when
// given, sees each member of a top-level object. On failure out is left as it was (emptied, when
// a drain took part of it: what the drain took is for its owner to take back) and the error reads
// as Parse's would.
[[nodiscard]] Status AppendRawIndented(std::string& out, std::string_view raw, const RawLayout& layout,
                                       const std::function<void(const RawMember&)>& on_member = {});

// ---- Reading ----

struct Value {
  Value();  // defined out of line: clang cannot check the recursive members' defaults in-class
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

// Checks that text is exactly one JSON text, with the platform's error texts; builds nothing.
[[nodiscard]] Status CheckValid(std::string_view text);

// One field of a record being decoded.
struct Field {
  std::string_view key;  // the JSON key
  // Stores a non-null value; returns an error for a value of the wrong JSON type (TypeMismatch
  // for the platform's text).
  std::function<Status(const Value&)> assign;
  // Set by ObjectField: the nested record, decoded by Unmarshal itself so its errors name the path.
  std::string record_name = {};
  std::vector<Field> nested = {};
};

// Errc::UnmarshalType is the kind of a value of the wrong JSON type.
// The error an assign returns for a wrong type: value is "number", "string", "bool", "array",
// "object" or "number 1.5"; go_type the field's type as the platform names it ("string", "int64").
// Unmarshal adds the record and field it happened in.
[[nodiscard]] Error TypeMismatch(std::string_view value, std::string_view go_type);
// The same error as Unmarshal words it for a member of a record: "json: cannot unmarshal <value>
// into Go struct field <record>.<field> of type <go_type>".
[[nodiscard]] Error FieldTypeMismatch(std::string_view record, std::string_view field, std::string_view value,
                                      std::string_view go_type);
// Whether a member name selects a field: the same name, or the same ignoring letter case the
// platform's way (ASCII letters, and the Kelvin sign and long s with k and s).
[[nodiscard]] bool KeyMatches(std::string_view field, std::string_view key);
// The value word of a type error for v ("number", "string", ...).
[[nodiscard]] std::string_view TypeWord(const Value& v);

// A text field; any non-string value is an error of the platform's form
// ("json: cannot unmarshal number into Go struct field <Record>.<key> of type string").
[[nodiscard]] Field StringField(std::string_view key, std::string& target);
// A signed 64-bit integer field: an integer literal without fraction or exponent that fits.
[[nodiscard]] Field Int64Field(std::string_view key, int64_t& target);
// A nested record. record_name as for Unmarshal.
[[nodiscard]] Field ObjectField(std::string_view key, std::string_view record_name, std::vector<Field> fields);

// Decodes a whole text into a record: each member goes to the field whose key matches exactly or,
// failing that, ignoring letter case; later members overwrite earlier ones; null and missing keys
// leave a field as it is; other keys are ignored. A wrong type is an error but every other member
// is still decoded. A syntax error, empty input or data after the value decodes nothing. A
// top-level null decodes nothing and is no error; any other non-object is an error. The first
// error met is the one returned. record_name is the qualified type name the platform shows
// ("main.TelemetryConf"); field errors use the part after the last dot.
[[nodiscard]] Status Unmarshal(std::string_view text, std::string_view record_name, std::span<const Field> fields);

}  // namespace platform::json
