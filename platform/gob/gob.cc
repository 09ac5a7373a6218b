/*
 * Writes and reads Go's gob stream format for values described by Type. Encoder::Encode numbers
 * each new struct type, writes its definition ahead of the first value that uses it, and puts
 * length-prefixed messages into a Chunks, which can reference large byte fields instead of copying
 * them. On the way back Decoder cuts whole messages out of its source, and a ValueReader made for
 * each call records the definitions in the Decoder and then decodes or skips the value. Type ids
 * carry over from call to call, so the messages of one stream must be read in the order they were
 * written.
 */
#include "platform/gob/gob.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>

namespace platform::gob {
namespace {

// Ids Go reserves for its basic types.
constexpr int64_t kBoolId = 1;
constexpr int64_t kIntId = 2;
constexpr int64_t kUintId = 3;
constexpr int64_t kFloatId = 4;
constexpr int64_t kBytesId = 5;
constexpr int64_t kStringId = 6;
constexpr int64_t kComplexId = 7;
constexpr int64_t kInterfaceId = 8;
// Lowest id a stream may define; define refuses anything below it.
constexpr int64_t kFirstUserId = 65;

// Field numbers (as deltas from -1) of Go's wireType record.
constexpr uint64_t kWireArray = 0;
constexpr uint64_t kWireSlice = 1;
constexpr uint64_t kWireStruct = 2;
constexpr uint64_t kWireMap = 3;
constexpr uint64_t kWireGobEncoder = 4;
constexpr uint64_t kWireBinaryMarshaler = 5;
constexpr uint64_t kWireTextMarshaler = 6;

// Errc::Corrupt lets callers tell broken input from a clean Errc::Eof and from Errc::TypeMismatch.
std::unexpected<Error> corrupt(std::string text) { return fail("gob: " + std::move(text), Errc::Corrupt); }

// A value below 128 is one byte. A larger one is a byte holding the negated count of bytes, then
// the value itself, big-endian without leading zero bytes: 300 is 0x012C and goes out as FE 01 2C.
void putUint(std::string& out, uint64_t u) {
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
    return;
  }
  // For 300 countl_zero gives 55, which is 6 whole zero bytes, so n is 2. Zero has taken the
  // branch above, so n lies between 1 and 8.
  int n = 8 - std::countl_zero(u) / 8;
  out.push_back(static_cast<char>(static_cast<uint8_t>(-n)));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(u >> (8 * i)));
}

// The lowest bit holds the sign and the rest the value, complemented when negative, so that small
// magnitudes stay short: 3 becomes 6 and -3 becomes 5. The shift is done unsigned, so even the
// most negative number does not overflow.
void putInt(std::string& out, int64_t i) {
  uint64_t u = i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
  putUint(out, u);
}

void putString(std::string& out, std::string_view s) {
  putUint(out, s.size());
  out.append(s);
}

// A struct has no reserved id and gives 0; typeId and assignIds handle structs before calling
// this, so that 0 is never written.
int64_t builtinId(Kind kind) {
  switch (kind) {
    case Kind::Bool: return kBoolId;
    case Kind::Int: return kIntId;
    case Kind::Uint: return kUintId;
    case Kind::Float: return kFloatId;
    case Kind::String: return kStringId;
    case Kind::Bytes: return kBytesId;
    case Kind::Interface: return kInterfaceId;
    case Kind::Struct: return 0;
  }
  return 0;
}

}  // namespace

// A function-local static is built once, on first use, so these can be called from other static
// initialisers, and the reference stays valid until static destruction.
const Type& BoolType() { static const Type t{Kind::Bool, "bool", {}}; return t; }
const Type& IntType() { static const Type t{Kind::Int, "int", {}}; return t; }
const Type& UintType() { static const Type t{Kind::Uint, "uint", {}}; return t; }
const Type& FloatType() { static const Type t{Kind::Float, "float", {}}; return t; }
const Type& StringType() { static const Type t{Kind::String, "string", {}}; return t; }
const Type& BytesType() { static const Type t{Kind::Bytes, "[]byte", {}}; return t; }
const Type& InterfaceType() { static const Type t{Kind::Interface, "interface", {}}; return t; }

// --- Value -------------------------------------------------------------------------------------

bool Value::isZero() const {
  // Decides which fields encodeStruct leaves out. An unset value counts as zero whatever its type,
  // and a float compares equal to 0 for -0.0 too, so that is left out as well.
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return true;
        else if constexpr (std::is_same_v<T, bool>) return !x;
        else if constexpr (std::is_same_v<T, std::string>) return x.empty();
        else if constexpr (std::is_same_v<T, Fields>) return false;  // Go always sends nested structs
        else if constexpr (std::is_same_v<T, Gap>) return x.size == 0;
        else return x == 0;
      },
      v);
}

// These readers never convert: a value holding another alternative reads as false or 0, so asInt
// on an unsigned 7 gives 0.
bool Value::asBool() const { auto* p = std::get_if<bool>(&v); return p && *p; }
int64_t Value::asInt() const { auto* p = std::get_if<int64_t>(&v); return p ? *p : 0; }
uint64_t Value::asUint() const { auto* p = std::get_if<uint64_t>(&v); return p ? *p : 0; }
// The reference points into this value, or to a shared empty string, which lets encodeValue
// reference large contents without a copy.
const std::string& Value::asString() const {
  static const std::string empty;
  auto* p = std::get_if<std::string>(&v);
  return p ? *p : empty;
}
// A missing field reads as a shared unset value, so encodeStruct can ask for every field of the
// type even when the value holds fewer or none.
const Value& Value::field(size_t i) const {
  static const Value zero;
  auto* p = std::get_if<Fields>(&v);
  return p && i < p->size() ? (*p)[i] : zero;
}
// Turns any other value into a struct, dropping what it held, and grows it to fit: field(3) on an
// unset value makes four fields. Don't hold a reference from an earlier call across one that grows
// the list.
Value& Value::field(size_t i) {
  if (!std::holds_alternative<Fields>(v)) v = Fields{};
  auto& f = std::get<Fields>(v);
  if (f.size() <= i) f.resize(i + 1);
  return f[i];
}

// --- Chunks ------------------------------------------------------------------------------------

void Chunks::appendOwned(std::string_view bytes) {
  // Empty input must not add a part, nor count towards size_.
  if (bytes.empty()) return;
  size_ += bytes.size();
  if (store_.empty()) store_.reserve(std::max<size_t>(256, bytes.size()));
  // Neighbouring owned runs are joined into one part, except across the gap. When gap_at_ equals
  // the part count the gap comes right after the last part, and lengthening that part would put
  // the new bytes in front of it.
  if (!parts_.empty() && parts_.size() != gap_at_ && parts_.back().ref == nullptr &&
      parts_.back().at + parts_.back().len == store_.size()) {
    parts_.back().len += bytes.size();
  } else {
    // An owned part keeps an offset and not a pointer, because store_ may move when it grows.
    parts_.push_back({nullptr, store_.size(), bytes.size()});
  }
  store_.append(bytes);
}

// Only the pointer and length are kept, so the bytes must stay alive and in place until the chunks
// have been used.
void Chunks::appendRef(std::string_view bytes) {
  if (bytes.empty()) return;
  size_ += bytes.size();
  parts_.push_back({bytes.data(), 0, bytes.size()});
}

// Replays the other's parts in order, copying its owned bytes and passing its references on, then
// leaves it empty. The loop goes one step past the last part because the gap may sit at the very
// end.
void Chunks::append(Chunks&& other) {
  for (size_t i = 0; i <= other.parts_.size(); ++i) {
    if (i == other.gap_at_) appendGap(other.gap_size_);
    if (i == other.parts_.size()) break;
    const Part& p = other.parts_[i];
    if (p.ref != nullptr) {
      appendRef(std::string_view(p.ref, p.len));
    } else {
      appendOwned(std::string_view(other.store_).substr(p.at, p.len));
    }
  }
  other = Chunks{};
}

// Holds one gap, placed by the index of the part it comes before; a second call replaces the
// first. Its size stays out of size_, which counts only the bytes held here.
void Chunks::appendGap(uint64_t size) {
  gap_at_ = parts_.size();
  gap_size_ = size;
}

// Keeps what comes before the gap and returns what comes after, so that the gap's own bytes can be
// written in between. With parts A, B, C and gap_at_ 1, A stays and B and C are returned. Without
// a gap the result is empty and nothing changes here.
Chunks Chunks::splitAtGap() {
  Chunks after;
  if (!hasGap()) return after;
  for (size_t i = gap_at_; i < parts_.size(); ++i) {
    const Part& p = parts_[i];
    if (p.ref != nullptr) {
      after.appendRef(std::string_view(p.ref, p.len));
    } else {
      after.appendOwned(std::string_view(store_).substr(p.at, p.len));
    }
    size_ -= p.len;
  }
  // Owned bytes that moved out still lie unused in store_. A later appendOwned then finds that the
  // last part does not end where the store does, and starts a new part.
  parts_.resize(gap_at_);
  gap_at_ = kNoGap;
  gap_size_ = 0;
  return after;
}

// The views point into store_ and the referenced buffers and end when either changes. The gap has
// no entry in the list; splitAtGap is what separates its two sides.
std::vector<std::string_view> Chunks::pieces() const {
  std::vector<std::string_view> out;
  out.reserve(parts_.size());
  for (const Part& p : parts_) {
    out.push_back(p.ref != nullptr ? std::string_view(p.ref, p.len) : std::string_view(store_).substr(p.at, p.len));
  }
  return out;
}

std::string Chunks::flatten() const {
  std::string out;
  out.reserve(size_);
  for (auto p : pieces()) out.append(p);
  return out;
}

// --- Encoder -----------------------------------------------------------------------------------

namespace {

// Builds one message: owned bytes, with large byte fields referenced in between. The owned bytes
// are built in the thread's scratch room and copied out whole once the message is done; a thread
// builds one message at a time.
class MessageBuilder {
 public:
  // Clearing keeps the capacity for reuse. A second builder made while one is in use on the same
  // thread would wipe the first one's bytes.
  MessageBuilder() : cur_(scratch()), refs_(scratchRefs()) {
    cur_.clear();
    refs_.clear();
  }
  ~MessageBuilder() {
    // A rare large message does not keep its room for good.
    if (cur_.capacity() > kKeptScratch) std::string().swap(cur_);
  }
  MessageBuilder(const MessageBuilder&) = delete;
  MessageBuilder& operator=(const MessageBuilder&) = delete;

  std::string& cur() { return cur_; }
  // The current length of the owned bytes marks where the reference belongs; finish cuts them
  // there.
  void ref(std::string_view bytes) { refs_.push_back({cur_.size(), bytes}); }
  void gap(uint64_t size) { refs_.push_back({cur_.size(), {}, size}); }
  // Frames the message with its byte count and hands it over.
  void finish(Chunks& out) {
    // The count includes the gap's bytes although they are not here, since the reader will find
    // them inside the message once they are filled in.
    uint64_t total = cur_.size();
    for (const Ref& r : refs_) total += r.bytes.size() + r.gap;
    std::string head;
    putUint(head, total);
    out.appendOwned(head);
    const std::string_view owned(cur_);
    size_t at = 0;
    // With 10 owned bytes and one reference at 6, this puts out owned bytes 0 to 5, the referenced
    // bytes, then owned bytes 6 to 9. The places are in rising order because cur_ only grows while
    // a message is built.
    for (const Ref& r : refs_) {
      out.appendOwned(owned.substr(at, r.at - at));
      // A gap of size 0 takes the other branch, where its empty bytes add nothing.
      if (r.gap > 0) {
        out.appendGap(r.gap);
      } else {
        out.appendRef(r.bytes);
      }
      at = r.at;
    }
    out.appendOwned(owned.substr(at));
  }

 private:
  static constexpr size_t kKeptScratch = 64 << 10;
  struct Ref {
    size_t at;  // where in the owned bytes it goes
    std::string_view bytes;
    uint64_t gap = 0;  // or a Gap's bytes, left out
  };
  static std::string& scratch() {
    thread_local std::string room;
    return room;
  }
  static std::vector<Ref>& scratchRefs() {
    thread_local std::vector<Ref> refs;
    return refs;
  }
  std::string& cur_;
  std::vector<Ref>& refs_;
};

}  // namespace

// at throws for a struct that has no id yet, so assignIds must have walked the whole type before
// this is asked.
int64_t Encoder::typeId(const Type& type) const {
  if (type.kind != Kind::Struct) return builtinId(type.kind);
  return sent_.at(&type);
}

// Go numbers a new struct before the struct types of its fields, depth first.
int64_t Encoder::assignIds(const Type& type, std::vector<const Type*>& fresh) {
  if (type.kind != Kind::Struct) return builtinId(type.kind);
  // Structs are known by address: two equal descriptions at different addresses get two ids, and
  // an address must not come to hold another type while this encoder is in use.
  if (auto it = sent_.find(&type); it != sent_.end()) return it->second;
  int64_t id = next_id_++;
  // Entered before the fields are walked, so a struct met again further down finds this id and is
  // defined only once.
  sent_.emplace(&type, id);
  fresh.push_back(&type);
  // For A holding B and C, with B holding D, and a next id of 65, this gives A 65, B 66, D 67 and
  // C 68. The definitions go out in the same order.
  for (const auto& f : type.fields) assignIds(*f.type, fresh);
  return id;
}

namespace {

Status encodeValue(const Type& type, const Value& value, MessageBuilder& b);

// Each field sent is preceded by its distance from the last one sent, counted from -1, and a 0
// ends the struct. With only fields 0 and 3 set, the distances are 1 and 3.
Status encodeStruct(const Type& type, const Value& value, MessageBuilder& b) {
  int64_t last = -1;
  for (size_t i = 0; i < type.fields.size(); ++i) {
    const Value& fv = value.field(i);
    const Type& ft = *type.fields[i].type;
    // The kind is tested too because an unset struct field holds monostate, which isZero takes for
    // zero, yet it must still be sent.
    if (ft.kind != Kind::Struct && fv.isZero()) continue;
    putUint(b.cur(), static_cast<uint64_t>(static_cast<int64_t>(i) - last));
    last = static_cast<int64_t>(i);
    if (auto st = encodeValue(ft, fv, b); !st) return st;
  }
  b.cur().push_back(0);
  return {};
}

Status encodeValue(const Type& type, const Value& value, MessageBuilder& b) {
  auto mismatch = [&] { return fail("gob: value does not match type " + type.name); };
  std::string& out = b.cur();
  switch (type.kind) {
    case Kind::Bool:
      putUint(out, value.asBool() ? 1 : 0);
      return {};
    case Kind::Int:
      putInt(out, value.asInt());
      return {};
    case Kind::Uint:
      putUint(out, value.asUint());
      return {};
    case Kind::Float: {
      auto* d = std::get_if<double>(&value.v);
      // Gob sends a float's bits with the bytes reversed, as common values end in zero bytes that
      // then become leading ones and drop out. 1.0 is 0x3FF0000000000000, reversed 0xF03F, and
      // takes three bytes instead of nine.
      putUint(out, std::byteswap(std::bit_cast<uint64_t>(d ? *d : 0.0)));
      return {};
    }
    case Kind::String:
    case Kind::Bytes: {
      // Only the length is written; whoever fills the gap must supply exactly gap->size bytes, or
      // the message's count no longer fits.
      if (auto* gap = std::get_if<Gap>(&value.v)) {
        putUint(out, gap->size);
        b.gap(gap->size);
        return {};
      }
      const std::string& s = value.asString();
      putUint(out, s.size());
      // From this size on the message points into the value, so the Value must outlive the Chunks
      // that Encode fills.
      if (s.size() >= kRefThreshold) {
        b.ref(s);
      } else {
        b.cur().append(s);
      }
      return {};
    }
    case Kind::Interface:
      // A concrete value would need a registered type name, which nothing here supplies, so only
      // an unset value can be sent.
      if (!std::holds_alternative<std::monostate>(value.v)) return mismatch();
      putUint(out, 0);  // the nil interface: an empty type name
      return {};
    case Kind::Struct:
      // An unset value is encoded as a struct whose fields are all unset.
      if (!std::holds_alternative<std::monostate>(value.v) &&
          !std::holds_alternative<Value::Fields>(value.v)) {
        return mismatch();
      }
      return encodeStruct(type, value, b);
  }
  return mismatch();
}

// Writes one struct's definition as a message of its own: the negated id, which tells the reader
// that a definition follows, then the type record. Its nested records use the same field distances
// and closing 0 as encodeStruct.
void encodeDefinition(const Type& type, int64_t id, const std::function<int64_t(const Type&)>& idOf,
                      Chunks& out) {
  MessageBuilder b;
  std::string& m = b.cur();
  putInt(m, -id);
  putUint(m, kWireStruct + 1);  // wireType.StructT
  putUint(m, 1);                // structType.CommonType
  uint64_t delta = 1;
  if (!type.name.empty()) {
    putUint(m, 1);
    putString(m, type.name);
  } else {
    // An empty name is left out like any zero field, so Id, which is field 1, lies 2 from the
    // start instead of 1 from the name.
    delta = 2;
  }
  putUint(m, delta);  // CommonType.Id
  putInt(m, id);
  m.push_back(0);
  if (!type.fields.empty()) {
    putUint(m, 1);  // structType.Field
    putUint(m, type.fields.size());
    for (const auto& f : type.fields) {
      // One field is distance, name, distance, type id, 0: an int field called N goes out as 01 01
      // 4E 01 04 00.
      putUint(m, 1);
      putString(m, f.name);
      putUint(m, 1);
      putInt(m, idOf(*f.type));
      m.push_back(0);
    }
  }
  // The first 0 closes structType and the second the wireType around it.
  m.push_back(0);
  m.push_back(0);
  b.finish(out);
}

}  // namespace

// After a failure out may already hold new definitions, and sent_ counts them as sent. Keep or
// drop the two together: a stream without those definitions could not be decoded further.
Status Encoder::Encode(const Type& type, const Value& value, Chunks& out) {
  std::vector<const Type*> fresh;
  int64_t id = assignIds(type, fresh);
  auto idOf = [this](const Type& t) { return typeId(t); };
  // Each definition is finished before the value's builder is made, as both use the same scratch
  // room.
  for (const Type* t : fresh) encodeDefinition(*t, sent_.at(t), idOf, out);
  MessageBuilder b;
  putInt(b.cur(), id);
  if (type.kind != Kind::Struct) b.cur().push_back(0);  // a lone value is sent as field 0
  if (auto st = encodeValue(type, value, b); !st) return st;
  b.finish(out);
  return {};
}

// --- Decoder -----------------------------------------------------------------------------------

Result<size_t> MemorySource::Read(std::span<char> buf) {
  // Once the data is used up n is 0, which the decoder takes as the end of the stream.
  size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

// Small, as every open connection holds one; reads of at least this much bypass it.
constexpr size_t kReadChunk = 4 << 10;

// Grows the buffer by a full chunk to give the source room, then cuts it back to what arrived, or
// to its old length on an error. Used bytes are dropped once all of them have been read, which
// keeps the buffer from growing with the stream.
Result<size_t> Decoder::fill() {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  auto n = source_.Read(std::span<char>(buf_.data() + old, kReadChunk));
  buf_.resize(old + (n ? *n : 0));
  return n;
}

// Copies exactly n bytes or fails; a stream that ends on the way is corrupt and not a clean end.
// Buffered bytes go first, and large remainders are read straight into p: with 100 bytes buffered
// and n at 5000, 100 are copied and the other 4900 bypass the buffer.
Status Decoder::readFull(char* p, size_t n) {
  while (n > 0) {
    if (pos_ == buf_.size() && n >= kReadChunk) {
      auto got = source_.Read(std::span<char>(p, n));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return corrupt("unexpected end of stream");
      p += *got;
      n -= *got;
      continue;
    }
    if (pos_ == buf_.size()) {
      auto got = fill();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return corrupt("unexpected end of stream");
    }
    size_t take = std::min(n, buf_.size() - pos_);
    std::memcpy(p, buf_.data() + pos_, take);
    pos_ += take;
    p += take;
    n -= take;
  }
  return {};
}

// Returns one message without its length prefix. Errc::Eof comes only when the stream ends before
// the prefix begins; an end anywhere later is corrupt.
Result<std::string> Decoder::readMessage() {
  if (pos_ == buf_.size()) {
    auto got = fill();
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return fail("EOF", Errc::Eof);
  }
  uint8_t first = static_cast<uint8_t>(buf_[pos_++]);
  uint64_t len = first;
  if (first >= 0x80) {
    // Undoes the negation in putUint: 0xFE is -2, so two bytes follow, and 01 2C gives 300. First
    // bytes 0x80 to 0xF7 would announce 9 to 128 bytes, more than a uint64_t holds.
    size_t n = static_cast<uint8_t>(-static_cast<int8_t>(first));
    if (n > 8) return corrupt("invalid message length prefix");
    char bytes[8];
    if (auto st = readFull(bytes, n); !st) return std::unexpected(st.error());
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | static_cast<uint8_t>(bytes[i]);
  }
  if (len == 0) return corrupt("invalid message length 0");
  if (len > limits_.max_message) {
    return corrupt(fmt::format("message of {} bytes exceeds the limit of {} bytes", len, limits_.max_message));
  }
  // Grown as bytes arrive, never sized from the claimed length alone.
  std::string msg;
  constexpr size_t kStep = 64 << 10;
  while (msg.size() < len) {
    size_t old = msg.size();
    // The first step is at most 64 KiB and later ones at most as much as has already arrived: a
    // 200 KiB message grows to 64, 128 and then 200 KiB. A false length is therefore found out
    // before much room is taken for it.
    size_t step = std::min<size_t>(len - old, std::max(kStep, old));
    msg.resize(old + step);
    if (auto st = readFull(msg.data() + old, step); !st) return std::unexpected(st.error());
  }
  return msg;
}

// Reads one value's bytes, bounded at every step. A value usually sits in one message, but Go
// flushes the definitions of types first met inside an interface value as they arise, so such a
// value goes on in the messages that follow; the reader pulls them as the type sequence needs.
class ValueReader {
 public:
  explicit ValueReader(Decoder& dec) : dec_(dec) {}

  size_t remaining() const { return p_.size(); }

  // Reads what putUint writes. A number must lie whole in the current message, since only
  // typeSequence moves on to the next one.
  Result<uint64_t> getUint() {
    if (p_.empty()) return corrupt("unexpected end of message");
    uint8_t b = static_cast<uint8_t>(p_[0]);
    p_.remove_prefix(1);
    if (b < 0x80) return b;
    size_t n = static_cast<uint8_t>(-static_cast<int8_t>(b));
    if (n > 8) return corrupt("encoded unsigned integer out of range");
    if (p_.size() < n) return corrupt("unexpected end of message");
    uint64_t u = 0;
    for (size_t i = 0; i < n; ++i) u = u << 8 | static_cast<uint8_t>(p_[i]);
    p_.remove_prefix(n);
    return u;
  }

  // Undoes putInt: 6 gives 3, and 5 has the sign bit set, so its 2 is complemented to -3.
  Result<int64_t> getInt() {
    auto u = getUint();
    if (!u) return std::unexpected(u.error());
    if (*u & 1) return static_cast<int64_t>(~(*u >> 1));
    return static_cast<int64_t>(*u >> 1);
  }

  // The view points into msg_, so use or copy it before typeSequence can pull another message.
  Result<std::string_view> getBytes() {
    auto n = getUint();
    if (!n) return std::unexpected(n.error());
    if (*n > p_.size()) return corrupt("byte count exceeds the message");
    auto s = p_.substr(0, *n);
    p_.remove_prefix(*n);
    return s;
  }

  // A count of elements, each at least one byte long.
  Result<uint64_t> getCount(uint64_t bytes_per_element = 1) {
    // Held against the bytes left, so that loops and resizes driven by the count stay bounded by
    // the message. With 10 bytes left and 2 per element, 5 is accepted and 6 refused.
    auto n = getUint();
    if (!n) return std::unexpected(n.error());
    if (*n > p_.size() / bytes_per_element) return corrupt("element count exceeds the message");
    return *n;
  }

  Result<Decoder::WireType> getWireType();
  // Type definitions, then the id of the value that follows them.
  Result<int64_t> typeSequence(bool in_interface);
  Status skip(int64_t id, int depth);
  // A value as it travels on its own: a struct, or anything else as field 0 of an unnamed struct.
  Status skipValue(int64_t id, int depth);
  Status skipInterface(int depth);
  Result<Value> decode(int64_t id, const Type& local, int depth);
  Result<Value> decodeStruct(const Decoder::WireType& wire, const Type& local, int depth);
  Status skipStructFields(const Decoder::WireType& wire, int depth);

 private:
  Status nextMessage(bool first);
  Status define(int64_t id);

  Result<const Decoder::WireType*> wire(int64_t id) {
    auto it = dec_.types_.find(id);
    if (it == dec_.types_.end()) return corrupt(fmt::format("unknown type id {}", id));
    return it->second;
  }

  Decoder& dec_;
  std::string msg_;
  std::string_view p_;  // the unread rest of msg_
  // Set once the value's type id has been read; from then on each further message adds to
  // value_bytes_, so a value cannot pass max_message by being spread out.
  bool in_value_ = false;
  size_t value_bytes_ = 0;
};

Status ValueReader::nextMessage(bool first) {
  auto msg = dec_.readMessage();
  if (!msg) {
    // Only a stream that ends between values ends cleanly.
    if (msg.error().is(Errc::Eof) && !first) return corrupt("unexpected end of stream");
    return std::unexpected(msg.error());
  }
  // Messages that come before the value hold definitions and are limited by type_bytes_ instead.
  if (in_value_) {
    value_bytes_ += msg->size();
    if (value_bytes_ > dec_.limits_.max_message) {
      return corrupt(fmt::format("value spread over messages exceeds the limit of {} bytes", dec_.limits_.max_message));
    }
  }
  msg_ = std::move(*msg);
  // Taken only after the move, because a short string's bytes change place when it is moved.
  p_ = msg_;
  return {};
}

Status ValueReader::define(int64_t id) {
  // The most negative id has no positive counterpart; it names no type we could have defined.
  if (id == std::numeric_limits<int64_t>::min()) return corrupt("type id out of range");
  const int64_t defined = -id;
  // An id is defined once per stream, and the reserved ones cannot be redefined: -65 defines 65,
  // the lowest allowed.
  if (defined < kFirstUserId || dec_.types_.contains(defined)) return corrupt("duplicate type received");
  if (dec_.types_.size() >= dec_.limits_.max_types) return corrupt("too many type definitions");
  // The bytes getWireType uses are added up over the whole stream, since definitions stay in
  // memory long after their message is gone.
  const size_t before = p_.size();
  auto w = getWireType();
  if (!w) return std::unexpected(w.error());
  dec_.type_bytes_ += before - p_.size();
  if (dec_.type_bytes_ > dec_.limits_.max_type_bytes) return corrupt("too many type definitions");
  // storage_, types_ and order_ grow together, one entry each, which is what lets Rewind undo
  // definitions from the back.
  dec_.storage_.push_back(std::move(*w));
  // types_ points into storage_, so storage_ must be a container whose push_back leaves earlier
  // elements in place.
  dec_.types_.emplace(defined, &dec_.storage_.back());
  dec_.order_.push_back(defined);
  return {};
}

// Records definitions until a positive id comes, and returns that id with p_ just behind it. Only
// the first message of a top-level call may find the stream ended; after a definition, or inside
// an interface value, that is an error.
Result<int64_t> ValueReader::typeSequence(bool in_interface) {
  bool first = !in_interface;
  for (;;) {
    if (p_.empty()) {
      if (auto st = nextMessage(first); !st) return std::unexpected(st.error());
      first = false;
    }
    auto id = getInt();
    if (!id) return std::unexpected(id.error());
    if (*id >= 0) {
      if (*id == 0) return corrupt("type id 0");
      if (!in_value_) {
        in_value_ = true;
        value_bytes_ = msg_.size();
      }
      return *id;
    }
    if (auto st = define(*id); !st) return std::unexpected(st.error());
    if (p_.empty()) continue;
    // Inside an interface value the rest of the flushed message follows, after its byte count.
    if (!in_interface) return corrupt("extra data in buffer");
    if (auto n = getUint(); !n) return std::unexpected(n.error());
  }
}

// Reads the record that encodeDefinition writes, plus the kinds only Go sends. At every level the
// field number starts at -1, grows by each distance read, and a 0 closes the record.
Result<Decoder::WireType> ValueReader::getWireType() {
  Decoder::WireType w;
  bool have = false;
  int64_t field = -1;
  auto commonType = [&]() -> Status {  // {Name string; Id int}
    int64_t f = -1;
    for (;;) {
      auto d = getUint();
      if (!d) return std::unexpected(d.error());
      if (*d == 0) return {};
      // The distance is checked on its own first, so a huge one can neither turn negative in the
      // cast nor overflow the sum. The checks further down keep the same order.
      if (*d > 2 || f + static_cast<int64_t>(*d) > 1) return corrupt("bad type definition");
      f += static_cast<int64_t>(*d);
      if (f == 0) {
        auto s = getBytes();
        if (!s) return std::unexpected(s.error());
        w.name = *s;
      } else {
        // This id is read only to get past it; define goes by the id in front of the definition.
        auto id = getInt();
        if (!id) return std::unexpected(id.error());
      }
    }
  };
  // Reads a record of which field 0 is CommonType and later fields go to `rest`.
  auto record = [&](size_t nfields, auto&& rest) -> Status {
    int64_t f = -1;
    for (;;) {
      auto d = getUint();
      if (!d) return std::unexpected(d.error());
      if (*d == 0) return {};
      if (*d > nfields || f + static_cast<int64_t>(*d) >= static_cast<int64_t>(nfields)) {
        return corrupt("bad type definition");
      }
      f += static_cast<int64_t>(*d);
      Status st = f == 0 ? commonType() : rest(f);
      if (!st) return st;
    }
  };
  auto typeIdField = [&](int64_t& into) -> Status {
    auto id = getInt();
    if (!id) return std::unexpected(id.error());
    into = *id;
    return {};
  };
  for (;;) {
    auto d = getUint();
    if (!d) return std::unexpected(d.error());
    if (*d == 0) break;
    if (*d > 7 || field + static_cast<int64_t>(*d) > static_cast<int64_t>(kWireTextMarshaler)) {
      return corrupt("bad type definition");
    }
    if (have) return corrupt("type definition with more than one kind");
    have = true;
    field += static_cast<int64_t>(*d);
    Status st;
    switch (static_cast<uint64_t>(field)) {
      case kWireArray:
        w.kind = Decoder::WireType::Array;
        // The element id is field 1 and the length field 2. A negative length is refused because
        // len is unsigned.
        st = record(3, [&](int64_t f) -> Status {
          if (f == 1) return typeIdField(w.elem);
          auto n = getInt();
          if (!n) return std::unexpected(n.error());
          if (*n < 0) return corrupt("negative array length");
          w.len = static_cast<uint64_t>(*n);
          return {};
        });
        break;
      case kWireSlice:
        w.kind = Decoder::WireType::Slice;
        st = record(2, [&](int64_t) { return typeIdField(w.elem); });
        break;
      case kWireStruct:
        w.kind = Decoder::WireType::Struct;
        st = record(2, [&](int64_t) -> Status {
          // A field with a name and an id takes more than two bytes, so this bound refuses no such
          // definition and still caps the resize at half the bytes left.
          auto n = getCount(2);
          if (!n) return std::unexpected(n.error());
          w.fields.resize(*n);
          for (auto& [name, id] : w.fields) {
            int64_t f = -1;
            for (;;) {  // {Name string; Id int}
              auto fd = getUint();
              if (!fd) return std::unexpected(fd.error());
              if (*fd == 0) break;
              if (*fd > 2 || f + static_cast<int64_t>(*fd) > 1) return corrupt("bad field definition");
              f += static_cast<int64_t>(*fd);
              if (f == 0) {
                auto s = getBytes();
                if (!s) return std::unexpected(s.error());
                name = *s;
              } else if (auto st2 = typeIdField(id); !st2) {
                return st2;
              }
            }
          }
          return {};
        });
        break;
      case kWireMap:
        w.kind = Decoder::WireType::Map;
        st = record(3, [&](int64_t f) { return typeIdField(f == 1 ? w.key : w.elem); });
        break;
      case kWireGobEncoder:
      case kWireBinaryMarshaler:
      case kWireTextMarshaler:
        w.kind = Decoder::WireType::Opaque;
        // With one field allowed, record refuses anything after CommonType by itself, so the
        // callback is not reached.
        st = record(1, [&](int64_t) -> Status { return corrupt("bad type definition"); });
        break;
    }
    if (!st) return std::unexpected(st.error());
  }
  if (!have) return corrupt("empty type definition");
  return w;
}

// Walks the fields as decodeStruct does but keeps nothing.
Status ValueReader::skipStructFields(const Decoder::WireType& w, int depth) {
  int64_t field = -1;
  for (;;) {
    auto d = getUint();
    if (!d) return std::unexpected(d.error());
    if (*d == 0) return {};
    // After field 1 of three, a distance of 1 reaches field 2, while a distance of 2 is refused.
    if (*d > w.fields.size() || field + static_cast<int64_t>(*d) >= static_cast<int64_t>(w.fields.size())) {
      return corrupt("field number out of range");
    }
    field += static_cast<int64_t>(*d);
    if (auto st = skip(w.fields[static_cast<size_t>(field)].second, depth + 1); !st) return st;
  }
}

// A value carries no overall length to jump by, so nested ones are walked down to their numbers
// and byte strings. The depth limit bounds the recursion, which follows types defined by the
// stream that may refer to themselves.
Status ValueReader::skip(int64_t id, int depth) {
  if (depth > dec_.limits_.max_depth) return corrupt("values nested too deeply");
  switch (id) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId: {
      auto u = getUint();
      return u ? Status{} : std::unexpected(u.error());
    }
    case kComplexId: {
      // A complex number travels as two floats, the real part and the imaginary part.
      for (int i = 0; i < 2; ++i) {
        if (auto u = getUint(); !u) return std::unexpected(u.error());
      }
      return {};
    }
    case kBytesId:
    case kStringId: {
      auto s = getBytes();
      return s ? Status{} : std::unexpected(s.error());
    }
    case kInterfaceId:
      return skipInterface(depth);
    default:
      break;
  }
  auto w = wire(id);
  if (!w) return std::unexpected(w.error());
  const Decoder::WireType& t = **w;
  switch (t.kind) {
    case Decoder::WireType::Opaque: {
      auto s = getBytes();
      return s ? Status{} : std::unexpected(s.error());
    }
    case Decoder::WireType::Struct:
      return skipStructFields(t, depth);
    case Decoder::WireType::Array:
    case Decoder::WireType::Slice: {
      auto n = getCount();
      if (!n) return std::unexpected(n.error());
      // The count is sent even though the type fixes it, so the two must agree.
      if (t.kind == Decoder::WireType::Array && *n != t.len) return corrupt("array length mismatch");
      for (uint64_t i = 0; i < *n; ++i) {
        if (auto st = skip(t.elem, depth + 1); !st) return st;
      }
      return {};
    }
    case Decoder::WireType::Map: {
      // A pair takes at least two bytes, one for the key and one for the element.
      auto n = getCount(2);
      if (!n) return std::unexpected(n.error());
      for (uint64_t i = 0; i < *n; ++i) {
        if (auto st = skip(t.key, depth + 1); !st) return st;
        if (auto st = skip(t.elem, depth + 1); !st) return st;
      }
      return {};
    }
  }
  return corrupt("bad type");
}

// An interface value: the concrete type's registered name (empty for nil), definitions of types
// not yet seen, the concrete type id, the value's byte count, and the value. The value is walked
// rather than dropped by its count: the count covers only the part before the first definition
// flushed inside it.
Status ValueReader::skipInterface(int depth) {
  auto name = getBytes();
  if (!name) return std::unexpected(name.error());
  if (name->empty()) return {};  // nil
  // name must not be used after this call, which may replace the message it points into.
  auto concrete = typeSequence(true);
  if (!concrete) return std::unexpected(concrete.error());
  if (auto count = getUint(); !count) return std::unexpected(count.error());
  return skipValue(*concrete, depth + 1);
}

Status ValueReader::skipValue(int64_t id, int depth) {
  auto w = dec_.types_.find(id);
  // Reserved ids are not in types_, so they take this branch too, as does an unknown id, which
  // skip then refuses.
  if (w == dec_.types_.end() || w->second->kind != Decoder::WireType::Struct) {
    auto d = getUint();
    if (!d) return std::unexpected(d.error());
    if (*d != 0) return corrupt("non-zero delta for a lone value");
  }
  return skip(id, depth);
}

// Fields are matched by name and not by place, so the two sides may order them differently. With A
// and B sent and B and C wanted, A is skipped, B lands in slot 0, and C stays as Value::Struct
// made it.
Result<Value> ValueReader::decodeStruct(const Decoder::WireType& w, const Type& local, int depth) {
  Value out = Value::Struct(local.fields.size());
  int64_t field = -1;
  for (;;) {
    auto d = getUint();
    if (!d) return std::unexpected(d.error());
    if (*d == 0) return out;
    if (*d > w.fields.size() || field + static_cast<int64_t>(*d) >= static_cast<int64_t>(w.fields.size())) {
      return corrupt("field number out of range");
    }
    field += static_cast<int64_t>(*d);
    const auto& [name, id] = w.fields[static_cast<size_t>(field)];
    auto it = std::find_if(local.fields.begin(), local.fields.end(),
                           [&](const Field& f) { return f.name == name; });
    if (it == local.fields.end()) {
      // An unwanted field must still be read through, because the next distance starts right
      // behind it.
      if (auto st = skip(id, depth + 1); !st) return std::unexpected(st.error());
      continue;
    }
    auto v = decode(id, *it->type, depth + 1);
    if (!v) return v;
    std::get<Value::Fields>(out.v)[static_cast<size_t>(it - local.fields.begin())] = std::move(*v);
  }
}

// The sent type must match the local kind exactly: an int is not turned into a uint even when it
// would fit. That gives Errc::TypeMismatch, which callers can tell from corrupt bytes.
Result<Value> ValueReader::decode(int64_t id, const Type& local, int depth) {
  if (depth > dec_.limits_.max_depth) return corrupt("values nested too deeply");
  auto mismatch = [&] {
    return fail(fmt::format("gob: type mismatch: remote type id {} into local type {}", id, local.name),
                Errc::TypeMismatch);
  };
  switch (local.kind) {
    case Kind::Bool: {
      if (id != kBoolId) return mismatch();
      auto u = getUint();
      if (!u) return std::unexpected(u.error());
      return Value{*u != 0};
    }
    case Kind::Int: {
      if (id != kIntId) return mismatch();
      auto i = getInt();
      if (!i) return std::unexpected(i.error());
      return Value{*i};
    }
    case Kind::Uint: {
      if (id != kUintId) return mismatch();
      auto u = getUint();
      if (!u) return std::unexpected(u.error());
      return Value{*u};
    }
    case Kind::Float: {
      if (id != kFloatId) return mismatch();
      auto u = getUint();
      if (!u) return std::unexpected(u.error());
      // Turns the bytes back: 0xF03F becomes 0x3FF0000000000000, which is 1.0.
      return Value{std::bit_cast<double>(std::byteswap(*u))};
    }
    case Kind::String:
    case Kind::Bytes: {
      if (id != (local.kind == Kind::String ? kStringId : kBytesId)) return mismatch();
      auto s = getBytes();
      if (!s) return std::unexpected(s.error());
      return Value{std::string(*s)};
    }
    case Kind::Interface: {
      if (id != kInterfaceId) return mismatch();
      // Nothing local can hold a concrete value; it is read through and reads as nil.
      if (auto st = skipInterface(depth); !st) return std::unexpected(st.error());
      return Value{};
    }
    case Kind::Struct: {
      auto w = wire(id);
      // A reserved id has no entry in types_, so a plain int sent for a local struct is reported
      // as a mismatch and not as corrupt.
      if (!w) return mismatch();
      if ((*w)->kind != Decoder::WireType::Struct) return mismatch();
      return decodeStruct(**w, local, depth);
    }
  }
  return mismatch();
}

// Takes back the definitions made since the mark, newest first, so that define does not refuse
// them as duplicates when they are read again. Buffered bytes are dropped as well, so the source
// itself must be set to where reading is to go on.
void Decoder::Rewind(Mark mark) {
  while (order_.size() > mark.types) {
    types_.erase(order_.back());
    order_.pop_back();
    storage_.pop_back();
  }
  type_bytes_ = mark.type_bytes;
  buf_.clear();
  pos_ = 0;
}

Result<Value> Decoder::Decode(const Type& local) {
  // Refused before anything is read, so the stream has not moved and the value can still be
  // skipped.
  if (local.kind != Kind::Struct) return fail("gob: only structs decode at top level", Errc::TypeMismatch);
  // The reader lasts for one call, and whatever it leaves unread of its message goes with it; the
  // next call starts with a new message.
  ValueReader r(*this);
  auto id = r.typeSequence(false);
  if (!id) return std::unexpected(id.error());
  return r.decode(*id, local, 0);
}

// Passes over one value but keeps the definitions sent ahead of it, since later values may use
// those types and they are not sent again.
Status Decoder::Skip() {
  ValueReader r(*this);
  auto id = r.typeSequence(false);
  if (!id) return std::unexpected(id.error());
  return r.skipValue(*id, 0);
}

}  // namespace platform::gob
