// Golden vectors were recorded from Go 1.19's encoding/gob (tests/interop/goldens), one fresh
// encoder per value, so the first user type id is 65.
#include "platform/gob/gob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::gob {
namespace {

// Turns each pair of digits into one byte, so "ff82" gives 0xff 0x82. An odd last digit is
// dropped, and a pair without any hex digit makes std::stoi throw.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned: a signed char such as 0xff would shift to a negative index
  // into the digit table.
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Mirrors of the agent's records, as Go describes them.
const Type kRPCResp{Kind::Struct, "RPCResp",
                    {{"Err", &BoolType()},
                     {"HttpErrorCode", &StringType()},
                     {"HttpOrigErr", &InterfaceType()},
                     {"HttpErrorMessage", &StringType()},
                     {"HttpRespCode", &IntType()},
                     {"JsonBytes", &BytesType()}}};
// Field holds a bare pointer and Encoder remembers types by address, so these records are
// constants that live for the whole run, and a nested one is declared before the record that
// points to it.
const Type kAgtSpecInfo{Kind::Struct, "AgtSpecInfo", {{"AgtPort", &StringType()}}};
const Type kAgtQorInfo{Kind::Struct, "AgtQorInfo", {{"Asi", &kAgtSpecInfo}}};
const Type kGetHealthReq{Kind::Struct, "GetHealthReq", {{"RunID", &UintType()}}};
const Type kOptInReq{Kind::Struct, "OptInReq", {{"OptInInfo", &StringType()}}};
const Type kEmpty{Kind::Struct, "", {}};

// Indices follow the field order of kRPCResp. Index 2, HttpOrigErr, is left as monostate, the only
// form of an interface value that can be sent.
Value rpcResp(bool err, std::string code, std::string msg, int64_t status, std::string json) {
  Value v = Value::Struct(6);
  v.field(0).v = err;
  v.field(1).v = std::move(code);
  v.field(3).v = std::move(msg);
  v.field(4).v = status;
  v.field(5).v = std::move(json);
  return v;
}

Value agtQorInfo(std::string port) {
  Value v = Value::Struct(1);
  // A new field is monostate and holds no fields of its own, so the inner struct is put in place
  // before its port is set.
  v.field(0) = Value::Struct(1);
  v.field(0).field(0).v = std::move(port);
  return v;
}

// Wraps one value as the only field of a struct, since the messages tested here carry structs at
// the top level.
Value single(Value inner) {
  Value v = Value::Struct(1);
  v.field(0) = std::move(inner);
  return v;
}

// One value with the exact stream expected for it, definitions included. The type is borrowed, so
// it must outlive the entry.
struct Golden {
  const char* name;
  const Type* type;
  Value value;
  const char* hex;
};

// In these bytes a signed number n is sent as 2n, or as 2(-n)-1 when negative: type 65 opens its
// value as ff82 and its definition, sent under -65, as ff81. Numbers of 0x80 and up start with a
// byte giving their negated byte count, so 2^40 is fa followed by six bytes, and the status -500
// becomes 999, sent as fe03e7.
std::vector<Golden> goldens() {
  return {
      {"full reply", &kRPCResp, rpcResp(true, "ErrInternalError", "m", -500, "xyz"),
      "73ff81030101075250435265737001ff820001060103457272010200010d487474704572726f72436f6465010c00010b"
      "487474704f7269674572720110000110487474704572726f724d657373616765010c00010c4874747052657370436f64"
      "6501040001094a736f6e4279746573010a00000023ff8201010110457272496e7465726e616c4572726f7202016d01fe"
      "03e7010378797a00"},
      {"zero reply", &kRPCResp, Value::Struct(6),
      "73ff81030101075250435265737001ff820001060103457272010200010d487474704572726f72436f6465010c00010b"
      "487474704f7269674572720110000110487474704572726f724d657373616765010c00010c4874747052657370436f64"
      "6501040001094a736f6e4279746573010a00000003ff8200"},
      {"nested record", &kAgtQorInfo, agtQorInfo("8001"),
      "21ff810301010a416774516f72496e666f01ff82000101010341736901ff8400000025ff830301010b41677453706563"
      "496e666f01ff840001010107416774506f7274010c0000000bff82010104383030310000"},
      {"zero nested record is still sent", &kAgtQorInfo, agtQorInfo(""),
      "21ff810301010a416774516f72496e666f01ff82000101010341736901ff8400000025ff830301010b41677453706563"
      "496e666f01ff840001010107416774506f7274010c00000005ff82010000"},
      {"six-byte uint", &kGetHealthReq, single(Value{uint64_t{1} << 40}),
      "24ff810301010c4765744865616c746852657101ff82000101010552756e494401060000000bff8201fa010000000000"
      "00"},
      {"string", &kOptInReq, single(Value{std::string("yes")}),
      "24ff81030101084f7074496e52657101ff8200010101094f7074496e496e666f010c00000008ff82010379657300"},
      {"empty struct", &kEmpty, Value::Struct(0),
      "0aff81030102ff8200000003ff8200"},
  };
}

TEST(GobEncoder, MatchesGoByteForByte) {
  for (const auto& g : goldens()) {
    // Ids are handed out per encoder from 65 on, so reusing one across entries would change the
    // ids and leave out definitions already sent.
    Encoder enc;
    Chunks out;
    ASSERT_TRUE(enc.Encode(*g.type, g.value, out)) << g.name;
    EXPECT_EQ(hex(out.flatten()), g.hex) << g.name;
  }
}

TEST(GobDecoder, ReadsWhatGoSends) {
  for (const auto& g : goldens()) {
    // MemorySource only views its bytes, so the string has to outlive both the source and the
    // decoder.
    std::string bytes = unhex(g.hex);
    MemorySource src(bytes);
    Decoder dec(src);
    auto v = dec.Decode(*g.type);
    ASSERT_TRUE(v) << g.name << ": " << v.error().text();
    // Re-encoding what was decoded gives Go's bytes back.
    Encoder enc;
    Chunks out;
    ASSERT_TRUE(enc.Encode(*g.type, *v, out));
    EXPECT_EQ(hex(out.flatten()), g.hex) << g.name;
    // The value must have been consumed to its last byte: anything left over would be read as the
    // start of another message and not give Eof.
    auto end = dec.Decode(*g.type);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), Errc::Eof);
  }
}

// The encoder's memory of sent types is what is tested, so all three calls share one encoder while
// each writes to its own Chunks.
TEST(GobEncoder, DefinesEachTypeOncePerStream) {
  Encoder enc;
  Chunks first, second;
  ASSERT_TRUE(enc.Encode(kAgtQorInfo, agtQorInfo("8001"), first));
  ASSERT_TRUE(enc.Encode(kAgtQorInfo, agtQorInfo("8002"), second));
  // The second value refers to the id the first one defined.
  EXPECT_EQ(hex(second.flatten()), "0bff82010104383030320000");
  // A new type on the same stream takes the next free id.
  Chunks third;
  ASSERT_TRUE(enc.Encode(kOptInReq, single(Value{std::string("y")}), third));
  // AgtQorInfo took 65 and AgtSpecInfo 66, so OptInReq gets 67, whose definition is sent under
  // -67, that is 2*67-1 = 133 or 0x85.
  EXPECT_EQ(hex(third.flatten()).substr(0, 6), "24ff85");
}

TEST(GobEncoder, ReferencesLargeBytesInsteadOfCopying) {
  std::string big(5000, 'a');
  Value v = rpcResp(false, "", "", 200, big);
  // This must be the string inside v, not big, because rpcResp took a copy and the encoder can
  // only refer to what the Value holds.
  const std::string& held = v.field(5).asString();
  Encoder enc;
  Chunks out;
  ASSERT_TRUE(enc.Encode(kRPCResp, v, out));
  bool referenced = false;
  // Comparing addresses and not contents is what tells a reference from a copy. The size must
  // match too, so the large field has to come as a piece of its own.
  for (auto p : out.pieces()) referenced |= p.data() == held.data() && p.size() == held.size();
  EXPECT_TRUE(referenced);
  // Go frames it the same way: "fe1393" is the message length, "fe1388" the byte count.
  std::string flat = hex(out.flatten());
  // Err and the two strings are zero and left out, so the first field step is 05, to HttpRespCode;
  // 200 is sent as 400 (fe0190), and step 01 leads to JsonBytes. The length 0x1393 is 5011: 5000
  // bytes of data, 2 for the type id, 1 + 3 for the status, 1 + 3 for the step and byte count, and
  // 1 for the closing 00.
  EXPECT_NE(flat.find("fe1393ff8205fe019001fe1388" + hex(big.substr(0, 8))), std::string::npos);
  EXPECT_EQ(out.size(), flat.size() / 2);
}

// A Gap is encoded as its bytes would be, less the bytes: the chunks before it, the bytes, then
// the chunks after it are what the filled value gives, byte for byte, with fields on both sides.
TEST(GobEncoder, AGapLeavesOutExactlyItsBytes) {
  static const Type kAround{Kind::Struct, "Around",
                            {{"A", &StringType()}, {"Body", &BytesType()}, {"Z", &BytesType()}, {"N", &IntType()}}};
  // The sizes need counts of different widths: 1 is a single byte, 300 is fe012c and 70000 is
  // fd011170. They also put the filled body on both sides of kRefThreshold.
  for (size_t n : {size_t(1), size_t(300), size_t(70000)}) {
    const std::string body(n, 'b');
    Value filled = Value::Struct(4);
    filled.field(0).v = std::string("before");
    filled.field(2).v = std::string(5000, 'z');
    filled.field(3).v = int64_t{42};
    // Copied before Body is set, so the two values differ in that field alone.
    Value gapped = filled;
    filled.field(1).v = body;
    gapped.field(1).v = Gap{n};
    // One encoder for both would leave the type definition out of the second output, and the
    // streams could not be compared.
    Encoder a, b;
    Chunks want, head;
    ASSERT_TRUE(a.Encode(kAround, filled, want));
    ASSERT_TRUE(b.Encode(kAround, gapped, head));
    ASSERT_TRUE(head.hasGap());
    EXPECT_EQ(head.gapSize(), n);
    // Z is 5000 bytes, so the tail refers to the string inside gapped, which has to stay alive
    // until the tail is flattened.
    Chunks tail = head.splitAtGap();
    EXPECT_FALSE(head.hasGap());
    // Equality here also shows that the message length, written ahead of the gap, already counts
    // the missing bytes.
    EXPECT_EQ(head.flatten() + body + tail.flatten(), want.flatten()) << n;
    // Chunks::size() leaves the gap out, so n is added back.
    EXPECT_EQ(head.size() + n + tail.size(), want.size());
  }
}

// Large fields referenced between small ones, across messages on one stream, come back in order.
TEST(GobEncoder, LargeAndSmallFieldsInterleavedDecodeBack) {
  static const Type kMixed{Kind::Struct, "Mixed",
                           {{"A", &BytesType()}, {"B", &StringType()}, {"C", &BytesType()}, {"D", &IntType()}}};
  Encoder enc;
  Chunks out;
  std::vector<Value> sent;
  // A starts at exactly 4096 bytes, the smallest length that is referenced, while B stays small
  // and is copied. In the first round D is 0, so it is not sent and must read back as zero.
  for (int i = 0; i < 3; ++i) {
    Value v = Value::Struct(4);
    v.field(0).v = std::string(4096 + i, char('a' + i));
    v.field(1).v = std::string("small") + char('0' + i);
    v.field(2).v = std::string(9000 - i, char('x' - i));
    v.field(3).v = int64_t{-7} * i;
    sent.push_back(std::move(v));
  }
  // The large fields in out refer to strings held by sent, so sent must stay unchanged until out
  // is flattened below.
  for (const Value& v : sent) {
    Chunks one;
    ASSERT_TRUE(enc.Encode(kMixed, v, one));
    // Each value is encoded into its own Chunks and then joined, so append has to carry over owned
    // bytes as well as references after one is gone.
    out.append(std::move(one));
  }
  const std::string bytes = out.flatten();
  EXPECT_EQ(bytes.size(), out.size());
  MemorySource src(bytes);
  Decoder dec(src);
  for (const Value& v : sent) {
    auto got = dec.Decode(kMixed);
    ASSERT_TRUE(got) << got.error().text();
    // The first three fields are strings or bytes, both held as std::string, so one accessor
    // serves them.
    for (size_t f = 0; f < 3; ++f) EXPECT_EQ(got->field(f).asString(), v.field(f).asString()) << f;
    EXPECT_EQ(got->field(3).asInt(), v.field(3).asInt());
  }
}

// A Go record holding every kind gob has; only OptInInfo has a local home.
TEST(GobDecoder, SkipsFieldsOfEveryKind) {
  // Definitions may name ids that are defined later in the stream: the record itself comes first
  // and refers to types up to id 76. Ids can therefore be resolved only once the value is read.
  std::string bytes = unhex(
      "ff97ff81030101074b69746368656e01ff82000113010141010400010142010600010143010800010144010e00010145"
      "010200010146010c00010147010a0001014801ff840001014901ff860001014a01ff880001014b01ff8a0001014c0110"
      "0001014d01ff8e0001014e01ff900001014f01100001015001ff940001015101ff980001094f7074496e496e666f010c"
      "0001015a010400000018ff83010101085b335d696e74313601ff840001040106000016ff85020101085b5d737472696e"
      "6701ff8600010c00001eff870401010e6d61705b737472696e675d696e7401ff8800010c0104000038ff890301011d73"
      "7472756374207b205820696e743b2059205b5d666c6f61743332207d01ff8a00010201015801040001015901ff8c0000"
      "0017ff8b020101095b5d666c6f6174333201ff8c000108000010ff8d0501010454696d6501ff8e0000000aff8f050102"
      "ff9a00000016ff93020101075b5d5b5d696e7401ff940001ff9200000cff91020102ff92000104000029ff9704010118"
      "6d61705b696e745d6d61696e2e41677453706563496e666f01ff9800010401ff96000018ff95030102ff960001010107"
      "416774506f7274010c00000079ff82010501fb020000000001fef83f01fef03fffc00101010166010201020103020406"
      "0102017801790101016b020101120101fee03f0001106d61696e2e41677453706563496e666fff960401013100010f01"
      "0000000edce5e80000000005ffff0102024d0202010200010102010132000103796573010200");
  MemorySource src(bytes);
  Decoder dec(src);
  auto v = dec.Decode(kOptInReq);
  ASSERT_TRUE(v) << v.error().text();
  // OptInInfo comes near the end of the value, so a skip of the wrong length in an earlier field
  // would put the reader out of step before it.
  EXPECT_EQ(v->field(0).asString(), "yes");
  // The same stream read by a caller that wants none of it.
  MemorySource src2(bytes);
  // Type definitions belong to a decoder, so the second one needs the stream from its start.
  Decoder dec2(src2);
  EXPECT_TRUE(dec2.Skip());
}

// Go streams whose caller's record grew interface fields (tests/interop/goldens, "iface-*"):
// struct { Any interface{}; OptInInfo string; More interface{}; List []interface{};
// Map map[string]interface{} }, one encoder per stream. Go writes the definition of a type first
// met inside an interface value where it meets it, which splits the value across messages.
struct InterfaceStream {
  // The bytes are borrowed, so whoever fills an entry must keep the string alive.
  const char* name;
  std::vector<std::string> optins;  // one per value
  const char* hex;
};

// Three definition messages of 70, 28 and 39 bytes, for ids 65 (Caller), 66 (the slice) and 67
// (the map). The next type met in any of the streams is therefore 68, defined as ff87.
const std::string kCallerDefs =
    "46ff810301010643616c6c657201ff820001050103416e7901100001094f7074496e496e666f010c0001044d6f7265"
    "01100001044c69737401ff840001034d617001ff860000001cff830201010e5b5d696e74657266616365207b7d01ff"
    "84000110000027ff85040101176d61705b737472696e675d696e74657266616365207b7d01ff8600010c01100000";

std::vector<InterfaceStream> interfaceStreams() {
  // The strings are static because the entries returned keep only their c_str() pointers. Here the
  // 37-byte message (25) breaks off after the definition of main.Leaf, and the 14-byte one (0e)
  // goes on with its id ff88, byte count, value and then OptInInfo.
  static const std::string registered = kCallerDefs +
      "25ff8201096d61696e2e4c656166ff87030101044c65616601ff8800010101015301080000000eff880501fef83f00010379657300";
  // A nil interface is an empty name, a single 00. Field step 02 passes over the nil Any, but the
  // slice has no element numbers, so its two nils are both written, and the map writes one after
  // its key "k".
  static const std::string nil = kCallerDefs + "11ff820203796573020200000101016b0000";
  static const std::string nested = kCallerDefs +
      "31ff82010a6d61696e2e4f75746572ff87030101054f7574657201ff880001020105496e6e657201100001014e0104000000"
      "ff93ff883f010a6d61696e2e4f75746572ff882301096d61696e2e4c656166ff89030101044c65616601ff8a0001010101"
      "53010800000009ff8a03014000010200010600010379657301096d61696e2e4c656166ff8a0501fe10400001030a6d6169"
      "6e2e4f75746572ff880e0106737472696e670c0300017300000974696d652e54696d65ff8b0501010454696d6501ff8c00"
      "000015ff8c11000f010000000edce5e80000000000ffff00";
  // A built-in type needs no definition: the name "string" is followed directly by id 6 (0c), the
  // count 06, a 00, and the length and text of "text". The unnamed slice type does need one, which
  // splits the message.
  static const std::string basic = kCallerDefs +
      "2dff820106737472696e670c06000474657874010379657301085b5d737472696e67ff87020102ff8800010c000014ff88"
      "04000101610201016e03696e740402000e00";
  // The second value defines only main.Outer, as 69 (ff89), and uses main.Leaf again by its id
  // ff88. A definition met while reading through an interface must therefore be kept for later
  // values.
  static const std::string twice = kCallerDefs +
      "25ff8201096d61696e2e4c656166ff87030101044c65616601ff8800010101015301080000000eff880501fef03f000103"
      "6f6e650031ff82010a6d61696e2e4f75746572ff89030101054f7574657201ff8a0001020105496e6e657201100001014e"
      "01040000001bff8a1201096d61696e2e4c656166ff880301400000010374776f00";
  return {
      {"registered struct", {"yes"}, registered.c_str()},
      {"nil in a slice and a map", {"yes"}, nil.c_str()},
      {"types first seen two interfaces deep, and an opaque time", {"yes"}, nested.c_str()},
      {"basic, slice and map values", {"yes"}, basic.c_str()},
      {"second value defines more inside", {"one", "two"}, twice.c_str()},
  };
}

TEST(GobDecoder, ReadsThroughInterfaceValuesAsGoSendsThem) {
  // A local record without the interface fields, and one that has Any but cannot hold its value.
  const Type withAny{Kind::Struct, "Caller", {{"Any", &InterfaceType()}, {"OptInInfo", &StringType()}}};
  for (const auto& c : interfaceStreams()) {
    for (const Type* local : {&kOptInReq, &withAny}) {
      std::string bytes = unhex(c.hex);
      MemorySource src(bytes);
      Decoder dec(src);
      for (const auto& want : c.optins) {
        auto v = dec.Decode(*local);
        ASSERT_TRUE(v) << c.name << ": " << v.error().text();
        // OptInInfo is the last field of both local types, at index 0 in one and 1 in the other.
        EXPECT_EQ(v->field(local->fields.size() - 1).asString(), want) << c.name;
        if (local == &withAny) {
          EXPECT_TRUE(v->field(0).isZero()) << c.name;
        }
      }
      // Eof here shows that the messages continuing a value were consumed along with it, not left
      // to be taken for the next value.
      auto end = dec.Decode(*local);
      ASSERT_FALSE(end) << c.name;
      EXPECT_EQ(end.error().kind(), Errc::Eof) << c.name << ": " << end.error().text();
    }
    std::string bytes = unhex(c.hex);
    MemorySource src(bytes);
    Decoder dec(src);
    // One Skip must pass a whole value, however many messages it spans, so as many calls as there
    // are values reach the end.
    for (size_t i = 0; i < c.optins.size(); ++i) ASSERT_TRUE(dec.Skip()) << c.name;
    EXPECT_EQ(dec.Skip().error().kind(), Errc::Eof) << c.name;
  }
}

TEST(GobDecoder, BoundsAValueSpreadOverMessages) {
  // The nested stream's value spans messages of 49, 147 and 21 bytes: each within 147, not all.
  const std::string bytes = unhex(interfaceStreams()[2].hex);
  MemorySource src(bytes);
  // The limit equals the longest single message, so no message breaks it alone. Together they come
  // to 49 + 147 + 21 = 217 bytes, which does.
  Decoder dec(src, Limits{.max_message = 147});
  auto v = dec.Decode(kOptInReq);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "gob: value spread over messages exceeds the limit of 147 bytes");
}

TEST(GobDecoder, RejectsMismatchedFieldTypes) {
  // OptInReq's definition but decoded into a record whose OptInInfo is an integer.
  const Type wrong{Kind::Struct, "OptInReq", {{"OptInInfo", &IntType()}}};
  std::string bytes = unhex(
      "24ff81030101084f7074496e52657101ff8200010101094f7074496e496e666f010c00000008ff82010379657300");
  MemorySource src(bytes);
  Decoder dec(src);
  auto v = dec.Decode(wrong);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), Errc::TypeMismatch);
}

// Puts the byte count in front of a message body: one byte below 0x80, else fe and two bytes, high
// byte first, so 2003 bytes get fe07d3. Bodies must stay under 65536 bytes, as higher bits of the
// size are lost.
std::string frame(std::string body) {
  std::string out;
  if (body.size() < 0x80) {
    out.push_back(static_cast<char>(body.size()));
  } else {
    out += unhex("fe");
    out.push_back(static_cast<char>(body.size() >> 8));
    out.push_back(static_cast<char>(body.size()));
  }
  return out + body;
}

TEST(GobDecoder, RejectsHostileBytes) {
  std::string optin = unhex(
      "24ff81030101084f7074496e52657101ff8200010101094f7074496e496e666f010c00000008ff82010379657300");
  // A struct type whose only field is itself, then a value nested a thousand deep.
  std::string selfDef = frame(unhex("ff81030101015301ff8200010101015801ff82000000"));
  std::string deep = unhex("ff82");
  // Each 01 steps into field X, which is another struct of the same type, and the 1001 zeros after
  // them close these and the outermost struct. The nesting is well formed, so the depth limit of
  // 64 is what must stop it.
  for (int i = 0; i < 1000; ++i) deep += unhex("01");
  for (int i = 0; i < 1001; ++i) deep += unhex("00");
  std::string slice = frame(unhex("ff810201010153" "01ff820001" "0400"));  // []int, unnamed
  // A struct type whose only field is an interface, then a value holding itself a thousand deep.
  std::string ifaceDef = frame(unhex("ff81030101015301ff820001010101580110000000"));
  std::string deepIface = unhex("ff82");
  // Six bytes open one level: step 01 to the field, the one-letter type name "S", type id 65
  // (ff82) and a count byte.
  for (int i = 0; i < 1000; ++i) deepIface += unhex("01" "0153" "ff82" "00");
  for (int i = 0; i < 1001; ++i) deepIface += unhex("00");
  const std::string nested = unhex(interfaceStreams()[2].hex);
  // In optin the first 37 bytes are the definition, a length byte and 36 bytes of body, so cases
  // reuse it to put a bad message after a good type. Cutting 22 bytes from nested removes its last
  // message whole, prefix included: the stream then ends between messages but inside a value. The
  // id of eight ff bytes is INT64_MIN, which has no positive counterpart in an int64_t.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"length of 2^40", unhex("fa010000000000ff82")},
      {"length prefix of nine bytes", unhex("f7010203040506070809")},
      {"zero length", unhex("00")},
      {"truncated message", optin.substr(0, optin.size() - 3)},
      {"definition of a reserved id", frame(unhex("1503010101015801140000"))},
      {"duplicate definition", optin.substr(0, 37) + optin.substr(0, 37)},
      {"value of an unknown type", frame(unhex("ff9001" "0103796573" "00"))},
      {"field number past the end", optin.substr(0, 37) + frame(unhex("ff8202" "0379657300"))},
      {"string longer than the message", optin.substr(0, 37) + frame(unhex("ff8201" "7f79657300"))},
      {"deep nesting", selfDef + frame(deep)},
      {"deep nesting through interfaces", ifaceDef + frame(deepIface)},
      {"end of stream inside an interface value", nested.substr(0, nested.size() - 22)},
      {"definition inside a value outside any interface",
       optin.substr(0, 37) + frame(unhex("ff82") + optin.substr(1, 36) + unhex("010379657300"))},
      {"slice count beyond the message", slice + frame(unhex("ff8200" "fe7fff" "02"))},
      {"definition with two kinds", frame(unhex("ff81" "0201010101ff8200" "0101" "00"))},
      {"definition with an unknown kind", frame(unhex("ff81" "08" "00" "00"))},
      {"definition of the most negative id", frame(unhex("f8ffffffffffffffff" "00"))},
  };
  for (const auto& c : cases) {
    MemorySource src(c.bytes);
    Decoder dec(src);
    auto v = dec.Decode(kOptInReq);
    ASSERT_FALSE(v) << c.name;
    // A thousand levels could also fail for some other reason, so these cases check the message as
    // well.
    if (std::string_view(c.name).starts_with("deep nesting")) {
      EXPECT_EQ(v.error().text(), "gob: values nested too deeply");
    }
    // Callers take Eof for a clean end of stream, so a stream cut short or malformed must not
    // report it.
    EXPECT_NE(v.error().kind(), Errc::Eof) << c.name;
    EXPECT_TRUE(v.error().text().starts_with("gob: ")) << c.name << ": " << v.error().text();
    // Skip builds no local value, yet it has to refuse the same streams.
    MemorySource src2(c.bytes);
    Decoder dec2(src2);
    EXPECT_FALSE(dec2.Skip()) << c.name;
  }
}

TEST(GobDecoder, NamesTheLimitWhenAMessageIsTooLarge) {
  // The prefix fe0500 announces 1280 bytes and all of them follow, so the message is complete and
  // only the limit can reject it.
  std::string bytes = unhex("fe0500") + std::string(0x500, '\0');
  MemorySource src(bytes);
  Decoder dec(src, Limits{.max_message = 1024});
  auto v = dec.Decode(kOptInReq);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "gob: message of 1280 bytes exceeds the limit of 1024 bytes");
}

}  // namespace
}  // namespace platform::gob
