#pragma once
// The gob stream format: self-describing records framed by their byte count, with each record
// type's definition sent once per stream and direction, ahead of its first value (for a type first
// met inside an interface value, inside that value, which then goes on in the next messages).
//
// Local records are described by `Type` trees and carried as `Value` trees; the codec matches
// struct fields by name, sends no zero fields, and skips every remote field it has no place for.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/error/error.h"

namespace platform::gob {

enum class Kind : uint8_t { Bool, Int, Uint, Float, String, Bytes, Interface, Struct };

struct Type;
struct Field {
  std::string name;
  const Type* type;
};

// A local record type. Only struct names travel; Go describes a named string type as a string.
struct Type {
  Kind kind;
  std::string name;
  std::vector<Field> fields;  // Struct only
};

const Type& BoolType();
const Type& IntType();
const Type& UintType();
const Type& FloatType();
const Type& StringType();
const Type& BytesType();
// Only the nil interface value is sent. A received non-nil value, with any type definitions
// that travel inside it, is read through and reads as nil.
const Type& InterfaceType();

// The bytes of a string or byte field that are not in the Value: their count is encoded and the
// bytes themselves are left out of the Chunks, for whoever sends them to write in their place (a
// reply made in pieces as it is sent). Only the encoder takes it.
struct Gap {
  uint64_t size = 0;
};

// One value of a local type. monostate is the zero value (or the nil interface); strings and
// byte sequences are both std::string; a struct holds its fields in the order of Type::fields.
struct Value {
  using Fields = std::vector<Value>;
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Fields, Gap> v;

  static Value Struct(size_t n) { return Value{Fields(n)}; }
  [[nodiscard]] bool isZero() const;
  // Typed reads that give the zero value when the field was absent.
  [[nodiscard]] bool asBool() const;
  [[nodiscard]] int64_t asInt() const;
  [[nodiscard]] uint64_t asUint() const;
  [[nodiscard]] const std::string& asString() const;
  [[nodiscard]] const Value& field(size_t i) const;
  [[nodiscard]] Value& field(size_t i);
};

// Encoded output: small owned pieces and references to the caller's large byte fields, in
// order, ready for one scatter/gather write. References stay valid while the Value lives.
class Chunks {
 public:
  void appendOwned(std::string_view bytes);  // copied
  void appendRef(std::string_view bytes);
  void append(Chunks&& other);
  // A Gap's bytes: not in size() or pieces(). At most one.
  void appendGap(uint64_t size);
  [[nodiscard]] bool hasGap() const { return gap_at_ != kNoGap; }
  [[nodiscard]] uint64_t gapSize() const { return gap_size_; }
  // The pieces after the gap, moved out into their own Chunks; these keep those before it.
  [[nodiscard]] Chunks splitAtGap();
  // Owned bytes in a row come as one piece. Valid until this object next changes.
  [[nodiscard]] std::vector<std::string_view> pieces() const;
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] std::string flatten() const;  // for tests

 private:
  // Owned bytes all live in one buffer, so that a message costs an allocation or two rather
  // than one per piece.
  struct Part {
    const char* ref;  // null: owned bytes, at `at` in store_
    size_t at;
    size_t len;
  };
  static constexpr size_t kNoGap = SIZE_MAX;
  std::string store_;
  std::vector<Part> parts_;
  size_t size_ = 0;
  size_t gap_at_ = kNoGap;  // index in parts_ of the first part after the gap
  uint64_t gap_size_ = 0;
};

// Byte fields at least this long are referenced rather than copied.
inline constexpr size_t kRefThreshold = 4096;

// One stream direction's encoder: remembers which types it has defined.
class Encoder {
 public:
  // Appends the definitions of types not yet sent on this stream and the value's message.
  [[nodiscard]] Status Encode(const Type& type, const Value& value, Chunks& out);

 private:
  int64_t assignIds(const Type& type, std::vector<const Type*>& fresh);
  int64_t typeId(const Type& type) const;
  std::unordered_map<const Type*, int64_t> sent_;
  int64_t next_id_ = 65;  // first user type id
};

// Where a decoder's bytes come from: a connection, or memory.
class Source {
 public:
  virtual ~Source() = default;
  // Reads up to buf.size() bytes; 0 means the peer closed.
  [[nodiscard]] virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  [[nodiscard]] Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;
};

struct Limits {
  size_t max_message = 4 << 20;       // a request is small; Go's own bound is 1 GiB
  size_t max_type_bytes = 1 << 20;    // all type definitions of one stream together
  size_t max_types = 1024;
  int max_depth = 64;
};

// Error kinds, so callers can tell a clean end of stream from a fault.
enum class Errc { Eof, Corrupt, TypeMismatch };
inline constexpr std::string_view kErrcNames[] = {"Eof", "Corrupt", "TypeMismatch"};
inline constexpr ErrorDomain kErrorDomain{"gob", kErrcNames};
constexpr const ErrorDomain& ErrorDomainOf(Errc) { return kErrorDomain; }

// One stream direction's decoder: keeps the peer's type definitions.
class Decoder {
 public:
  explicit Decoder(Source& source, Limits limits = {}) : source_(source), limits_(limits) {}

  // Reads type definitions and then one value, decoded into the local type (which must be a
  // struct). A clean end of stream before any byte of a message gives an error of kind Errc::Eof.
  [[nodiscard]] Result<Value> Decode(const Type& local);
  // Reads type definitions and then one value, which is dropped.
  [[nodiscard]] Status Skip();

  // For a reader that hands the decoder only the bytes that have arrived: a value may go on in
  // messages still to come (definitions flushed inside an interface value). Rewind forgets the
  // types defined since the mark and the bytes read ahead, so the same bytes, and more, can be
  // decoded again once they are there.
  struct Mark {
    size_t types = 0;
    size_t type_bytes = 0;
  };
  [[nodiscard]] Mark Checkpoint() const { return {order_.size(), type_bytes_}; }
  void Rewind(Mark mark);

  // A type definition received from the peer.
  struct WireType {
    enum Kind { Array, Slice, Struct, Map, Opaque } kind = Struct;
    std::string name;
    int64_t elem = 0;
    int64_t key = 0;
    uint64_t len = 0;
    std::vector<std::pair<std::string, int64_t>> fields;
  };

 private:
  [[nodiscard]] Result<std::string> readMessage();
  [[nodiscard]] Status readFull(char* p, size_t n);
  [[nodiscard]] Result<size_t> fill();

  Source& source_;
  Limits limits_;
  std::string buf_;
  size_t pos_ = 0;
  size_t type_bytes_ = 0;
  std::unordered_map<int64_t, WireType*> types_;
  std::deque<WireType> storage_;
  std::vector<int64_t> order_;  // ids in the order of storage_

  friend class ValueReader;
};

}  // namespace platform::gob
