/*
 * Decodes a JSON object into caller-owned variables through a table of Field entries. Unmarshal
 * parses the whole text, then decodeObject finds the Field for each member and either runs its
 * assign callback or descends into its nested table. TypeMismatch builds messages around
 * kValueForm, the phrase withContext later replaces with the record and field path. A type error
 * does not stop the walk, so targets may be filled even when an error is returned.
 */
#include <charconv>
#include <optional>

#include "platform/json/fold.h"
#include "platform/json/json.h"

namespace platform::json {
namespace detail {

// Ignores ASCII letter case and lets two non-ASCII characters in key stand for k and s. j counts
// bytes of key: field "task" against T, A, U+017F, K moves it through 1, 2, 4 and 5, the key's
// size. A non-ASCII byte in field never matches here, so such names rely on the exact comparison
// callers make first.
bool FoldEqual(std::string_view field, std::string_view key) {
  static constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A
  static constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F
  size_t j = 0;
  for (char f : field) {
    if (j >= key.size()) return false;
    const char k = key[j];
    const char lower = (f >= 'A' && f <= 'Z') ? char(f + 32) : f;
    if (static_cast<unsigned char>(k) < 0x80) {
      const char klower = (k >= 'A' && k <= 'Z') ? char(k + 32) : k;
      if (f != k && !(lower >= 'a' && lower <= 'z' && lower == klower)) return false;
      ++j;
      continue;
    }
    const std::string_view rest = key.substr(j);
    if (lower == 'k' && rest.starts_with(kKelvin)) {
      j += kKelvin.size();
    } else if (lower == 's' && rest.starts_with(kLongS)) {
      j += kLongS.size();
    } else {
      return false;
    }
  }
  return j == key.size();
}

}  // namespace detail

namespace {

constexpr std::string_view kValueForm = " into Go value of type ";

std::string_view shortName(std::string_view record_name) {
  size_t dot = record_name.rfind('.');
  return dot == std::string_view::npos ? record_name : record_name.substr(dot + 1);
}

// Rewrites a type error to name the record and field path it happened in.
Error withContext(Error e, std::string_view record, const std::vector<std::string_view>& path) {
  // Other errors pass through unchanged. With record Config and path limits, max, "string into Go
  // value of type int64" becomes "string into Go struct field Config.limits.max of type int64".
  if (!e.is(Errc::UnmarshalType)) return e;
  std::string text = e.text();
  size_t at = text.find(kValueForm);
  if (at == std::string::npos) return e;
  std::string where = " into Go struct field " + std::string(record);
  for (size_t i = 0; i < path.size(); ++i) {
    where += '.';
    where += path[i];
  }
  where += " of type ";
  text.replace(at, kValueForm.size(), where);
  return Error(std::move(text), Errc::UnmarshalType);
}

// An exact match anywhere in the table beats a case-insensitive one: with fields ID and id, key id
// picks the second.
const Field* findField(std::span<const Field> fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.key == key) return &f;
  }
  for (const Field& f : fields) {
    if (detail::FoldEqual(f.key, key)) return &f;
  }
  return nullptr;
}

// Decodes every member, keeping only the first error, as the platform's decoder does.
void decodeObject(const Value& obj, std::string_view record, std::span<const Field> fields,
                  std::vector<std::string_view>& path, std::optional<Error>& first) {
  auto save = [&](Error e) {
    // path is read during the call, so save must run before the current key is popped. record
    // names the innermost object, while path starts at the outermost.
    if (!first) first = withContext(std::move(e), record, path);
  };
  for (const auto& [key, value] : obj.members) {
    const Field* f = findField(fields, key);
    // Unknown keys are ignored, and null leaves the target as it was.
    if (f == nullptr || value.type == Type::Null) continue;
    path.push_back(f->key);
    if (!f->record_name.empty()) {
      if (value.type == Type::Object) {
        decodeObject(value, shortName(f->record_name), f->nested, path, first);
      } else {
        save(TypeMismatch(TypeWord(value), f->record_name));
      }
    } else if (f->assign) {
      if (auto st = f->assign(value); !st) save(st.error());
    }
    path.pop_back();
  }
}

}  // namespace

std::string_view TypeWord(const Value& v) {
  switch (v.type) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  return "value";
}

Error TypeMismatch(std::string_view value, std::string_view go_type) {
  std::string text = "json: cannot unmarshal ";
  text += value;
  text += kValueForm;
  text += go_type;
  return Error(std::move(text), Errc::UnmarshalType);
}

Error FieldTypeMismatch(std::string_view record, std::string_view field, std::string_view value,
                        std::string_view go_type) {
  return withContext(TypeMismatch(value, go_type), record, {field});
}

bool KeyMatches(std::string_view field, std::string_view key) {
  return field == key || detail::FoldEqual(field, key);
}

Field StringField(std::string_view key, std::string& target) {
  // The callback keeps a reference, so target must outlive the Field.
  return Field{key, [&target](const Value& v) -> Status {
                 if (v.type != Type::String) return fail(TypeMismatch(TypeWord(v), "string"));
                 target = v.text;
                 return {};
               }};
}

Field Int64Field(std::string_view key, int64_t& target) {
  return Field{key, [&target](const Value& v) -> Status {
                 if (v.type != Type::Number) return fail(TypeMismatch(TypeWord(v), "int64"));
                 int64_t n = 0;
                 const char* end = v.text.data() + v.text.size();
                 // Parsing stops at the first unusable character, so 1.5 and 1e3 leave ptr short
                 // of end and are rejected, as are values outside int64. target changes only on
                 // success.
                 auto [ptr, ec] = std::from_chars(v.text.data(), end, n);
                 if (ec != std::errc() || ptr != end) return fail(TypeMismatch("number " + v.text, "int64"));
                 target = n;
                 return {};
               }};
}

Field ObjectField(std::string_view key, std::string_view record_name, std::vector<Field> fields) {
  // With no assign callback, a non-empty record_name is what makes decodeObject descend into
  // nested.
  Field f{key, nullptr};
  f.record_name = std::string(record_name);
  f.nested = std::move(fields);
  return f;
}

Status Unmarshal(std::string_view text, std::string_view record_name, std::span<const Field> fields) {
  auto value = Parse(text);
  if (!value) return fail(value.error());
  if (value->type == Type::Null) return {};
  if (value->type != Type::Object) return fail(TypeMismatch(TypeWord(*value), record_name));
  std::optional<Error> first;
  std::vector<std::string_view> path;
  decodeObject(*value, shortName(record_name), fields, path, first);
  if (first) return fail(std::move(*first));
  return {};
}

}  // namespace platform::json
