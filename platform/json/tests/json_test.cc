// Expectations in golden_cases.inc come from the standard library of the platform the agent's
// peers are written in (golden/main.go); these tests hold this module to them byte for byte.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/json/json.h"
#include "platform/json/tests/corner_gen.h"

using namespace std::string_literals;
namespace json = platform::json;

namespace {

// Gives n arrays one inside another, the innermost empty: Nested(2) is [[]], 2n bytes in all.
std::string Nested(int n) { return std::string(n, '[') + std::string(n, ']'); }

bool SameValue(const json::Value& a, const json::Value& b) {
  if (a.type != b.type || a.boolean != b.boolean || a.text != b.text) return false;
  if (a.items.size() != b.items.size() || a.members.size() != b.members.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!SameValue(a.items[i], b.items[i])) return false;
  }
  for (size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].first != b.members[i].first || !SameValue(a.members[i].second, b.members[i].second)) return false;
  }
  return true;
}

struct QuoteCase {
  std::string in, want;
};
struct SyntaxCase {
  std::string in, err;
};
// opt_in and guid are what the fields must hold after decoding, also when err is set.
struct ConfCase {
  std::string in, opt_in, guid, err;
};
struct PortCase {
  std::string in, port, err;
};
struct InfoCase {
  std::string in, err;
};
// want is the whole framed object that the layout test builds, not the laid-out value alone.
struct RawCase {
  std::string in, want;
};

#include "golden_cases.inc"

bool ValidUtf8(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out.find("\\ufffd") == std::string::npos || s.find("\xef\xbf\xbd") != std::string::npos;
}

TEST(JsonWrite, QuotesLikeThePlatform) {
  for (const auto& c : kQuoteGolden) {
    // Starting from a filled string shows that quoting appends and leaves the earlier bytes alone.
    std::string out = "prefix";
    json::AppendQuoted(out, c.in);
    EXPECT_EQ(out, "prefix" + c.want) << c.in;
  }
}

TEST(JsonWrite, StringObjectCompactAndIndented) {
  const std::pair<std::string_view, std::string_view> members[] = {{"opt-in", "a<b"}, {"guid", ""}};
  std::string compact, indented;
  json::AppendStringObject(compact, members);
  json::AppendStringObject(indented, members, " ");
  EXPECT_EQ(compact, R"({"opt-in":"a\u003cb","guid":""})");
  EXPECT_EQ(indented, "{\n \"opt-in\": \"a\\u003cb\",\n \"guid\": \"\"\n}");
  std::string empty;
  json::AppendStringObject(empty, {}, " ");
  EXPECT_EQ(empty, "{}");
}

TEST(JsonParse, AcceptsAndRejectsWithThePlatformsTexts) {
  for (const auto& c : kSyntaxGolden) {
    auto v = json::Parse(c.in);
    // Success is mapped to an empty string so that one comparison covers both outcomes; Parse and
    // CheckValid must give the same text for the same input.
    EXPECT_EQ(v ? ""s : v.error().text(), c.err) << c.in.substr(0, 40);
    auto st = json::CheckValid(c.in);
    EXPECT_EQ(st ? ""s : st.error().text(), c.err) << c.in.substr(0, 40);
  }
}

// A repeated key keeps both members in input order, even when the two match only after decoding.
// Numbers stay as text, which lets 1e400 through although a double cannot hold it, and the
// surrogate pair becomes one four-byte UTF-8 character.
TEST(JsonParse, BuildsTreeWithDecodedKeysAndLiteralNumbers) {
  auto v = json::Parse(R"( {"a\u0041":[1e400,-0.5,"x\ud83d\ude00"],"a\u0041":{},"n":null,"t":true} )");
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->type, json::Type::Object);
  ASSERT_EQ(v->members.size(), 4u);
  EXPECT_EQ(v->members[0].first, "aA");
  EXPECT_EQ(v->members[1].first, "aA");
  const auto& arr = v->members[0].second;
  ASSERT_EQ(arr.items.size(), 3u);
  EXPECT_EQ(arr.items[0].text, "1e400");
  EXPECT_EQ(arr.items[1].text, "-0.5");
  EXPECT_EQ(arr.items[2].text, "x\xF0\x9F\x98\x80");
  EXPECT_EQ(v->members[2].second.type, json::Type::Null);
  EXPECT_TRUE(v->members[3].second.boolean);
}

TEST(JsonParse, DeepNestingNeedsNoDeepStack) {
  auto v = json::Parse(Nested(10000));
  ASSERT_TRUE(v);
  // Walks down in a loop, since recursion here would itself need 10000 frames. The count starts at
  // 1 for the root, so the innermost empty array is number 10000, the deepest nesting the scanner
  // admits.
  const json::Value* p = &*v;
  int depth = 1;
  while (!p->items.empty()) {
    p = &p->items[0];
    ++depth;
  }
  EXPECT_EQ(depth, 10000);
}

TEST(JsonUnmarshal, DecodesRecordsLikeThePlatform) {
  for (const auto& c : kConfGolden) {
    // The variables start with old values, so a case can tell a field that was left alone from one
    // set to empty. They are checked after a failed decode too, which pins what is written despite
    // the error.
    std::string opt_in = "old", guid = "oldg";
    const json::Field fields[] = {json::StringField("opt-in", opt_in), json::StringField("guid", guid)};
    auto st = json::Unmarshal(c.in, "main.TelemetryConf", fields);
    EXPECT_EQ(st ? ""s : st.error().text(), c.err) << c.in;
    EXPECT_EQ(opt_in, c.opt_in) << c.in;
    EXPECT_EQ(guid, c.guid) << c.in;
  }
}

TEST(JsonUnmarshal, NestedRecordsNameTheFieldPath) {
  for (const auto& c : kPortGolden) {
    std::string port;
    const json::Field fields[] = {json::ObjectField("Asi", "main.AgtSpecInfo", {json::StringField("agtport", port)})};
    auto st = json::Unmarshal(c.in, "main.AgtQorInfo", fields);
    EXPECT_EQ(st ? ""s : st.error().text(), c.err) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

TEST(JsonUnmarshal, IntegerFieldsAndCaseFolding) {
  for (const auto& c : kInfoGolden) {
    std::string service;
    int64_t ts = 0;
    const json::Field fields[] = {json::StringField("YAVService", service), json::Int64Field("timestamp", ts)};
    auto st = json::Unmarshal(c.in, "main.TelemetryInfoFormat", fields);
    EXPECT_EQ(st ? ""s : st.error().text(), c.err) << c.in;
  }
}

TEST(JsonRaw, LaysOutLikeIndentedRawMessage) {
  for (const auto& c : kRawGolden) {
    // out opens an object whose value sits one level in, hence depth 1: the layout must continue
    // that frame so that the closing brace completes c.want.
    std::string out = "{\n    \"Raw\": ";
    auto st = json::AppendRawIndented(out, c.in, {.depth = 1});
    ASSERT_TRUE(st) << c.in << ": " << st.error().text();
    out += "\n}";
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonRaw, AgreesWithParserAndRollsBack) {
  for (const auto& c : kSyntaxGolden) {
    if (!ValidUtf8(c.in)) continue;
    std::string out = "keep";
    // With an empty indent the line breaks remain but no spaces, so deep nesting grows the output
    // only linearly.
    auto st = json::AppendRawIndented(out, c.in, {.indent = ""});
    EXPECT_EQ(st ? ""s : st.error().text(), c.err) << c.in.substr(0, 40);
    if (!st) {
      EXPECT_EQ(out, "keep");
    }
  }
}

TEST(JsonRaw, WritesEachInvalidUtf8ByteAsTheReplacementTheDecoderReads) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"\xff\"", "\"\\ufffd\""},
      {"{\"k\xc0\xaf\":1}", "{\n\"k\\ufffd\\ufffd\": 1\n}"},
      {"[\"\xed\xa0\x80\"]", "[\n\"\\ufffd\\ufffd\\ufffd\"\n]"},  // a surrogate
      {"\"\xe2\x82\"", "\"\\ufffd\\ufffd\""},                    // cut short
      {"\"a\xe9" "b\xc3\xa9\"", "\"a\\ufffd" "b\xc3\xa9\""},           // Latin-1 beside UTF-8
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(json::AppendRawIndented(out, c.in, {.indent = ""})) << c.in;
    EXPECT_EQ(out, c.want);
    auto ours = json::Parse(out);
    auto raw = json::Parse(c.in);
    ASSERT_TRUE(ours && raw);
    EXPECT_TRUE(SameValue(*ours, *raw)) << c.in;
  }
}

TEST(JsonRaw, StopsAtTheSizeBoundWithoutWritingPastIt) {
  // 2,000 levels at four spaces each lay out to about 8 MB from 4 KB.
  const std::string bomb = Nested(2000);
  std::string out = "head";
  out.reserve(1 << 20);  // reserved room past the bound must not be used either
  auto st = json::AppendRawIndented(out, bomb, {.depth = 1, .max_size = 64 * 1024});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), json::Errc::LayoutTooLarge);
  EXPECT_EQ(out, "head");
  // An exact fit passes and one byte less fails, so max_size is an inclusive limit.
  std::string fits;
  ASSERT_TRUE(json::AppendRawIndented(fits, Nested(20), {.depth = 1}));
  std::string exact;
  EXPECT_TRUE(json::AppendRawIndented(exact, Nested(20), {.depth = 1, .max_size = fits.size()}));
  EXPECT_EQ(exact, fits);
  std::string under;
  EXPECT_FALSE(json::AppendRawIndented(under, Nested(20), {.depth = 1, .max_size = fits.size() - 1}));
  // Bad syntax is still reported as such, past the bound or not.
  std::string bad;
  // The bound is crossed long before the stray x at the end, so checking has to go on after the
  // output no longer fits.
  auto syntax = json::AppendRawIndented(bad, bomb + "x", {.max_size = 1024});
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().kind(), json::Errc::LayoutTooLarge);
}

TEST(JsonRaw, NestingLimitCountsTheLevelsAbove) {
  std::string out;
  // Three levels above plus 9997 make exactly 10000; with 9998 the last opening bracket is the
  // 10001st and fails.
  EXPECT_TRUE(json::AppendRawIndented(out, Nested(9997), {.depth = 3, .indent = ""}));
  out.clear();
  auto st = json::AppendRawIndented(out, Nested(9998), {.depth = 3, .indent = ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid character '[' exceeded max depth");
  EXPECT_TRUE(out.empty());
}

TEST(JsonRaw, ReportsTopLevelMembersWithDecodedKeys) {
  struct Seen {
    std::string key;
    json::Type type;
    std::string literal;
  };
  std::vector<Seen> seen;
  std::string out;
  // The callback gets only the members of the outermost object, in order, so inner is not among
  // the seven. literal is the input's spelling: the string keeps its quotes and its bare <, which
  // the layout writes escaped.
  auto st = json::AppendRawIndented(
      out, R"({"a":1.5e3,"t\u0069me":"x<","o":{"inner":1},"l":[],"n":null,"b":false,"e":{}})", {},
      [&](const json::RawMember& m) { seen.push_back({std::string(m.key), m.type, std::string(m.literal)}); });
  ASSERT_TRUE(st);
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].literal, "1.5e3");
  EXPECT_EQ(seen[1].key, "time");
  EXPECT_EQ(seen[1].type, json::Type::String);
  EXPECT_EQ(seen[1].literal, R"("x<")");
  EXPECT_EQ(seen[2].type, json::Type::Object);
  EXPECT_EQ(seen[3].type, json::Type::Array);
  EXPECT_EQ(seen[4].type, json::Type::Null);
  EXPECT_EQ(seen[5].literal, "false");
  EXPECT_EQ(seen[6].key, "e");
}

TEST(JsonRaw, LongStringsWithEscapesAtEveryOffset) {
  // Runs are scanned eight bytes at a time: put each special byte at every position of a block.
  for (std::string special : {"<"s, "\\n"s, "\xe2\x80\xa8"s, "\xc3\xa9"s, "\\u0041"s}) {
    for (size_t at = 0; at < 20; ++at) {
      // Twenty offsets pass through every position of an eight-byte block, and the run of b keeps
      // the special bytes away from the end of the string.
      std::string s = std::string(at, 'a') + special + std::string(20, 'b');
      std::string out;
      ASSERT_TRUE(json::AppendRawIndented(out, "\"" + s + "\"", {}));
      auto v = json::Parse(out);
      ASSERT_TRUE(v);
      auto w = json::Parse("\"" + s + "\"");
      EXPECT_EQ(v->text, w->text);
      // find_first_of looks for either byte: a bare <, or 0xE2, the first byte of U+2028, would
      // mean that an escape was missed.
      EXPECT_EQ(out.find_first_of("<\xe2"), std::string::npos);
    }
  }
}

// ---- The layout drained in pieces ----

// A layout whose drain takes it in pieces is the whole one byte for byte, whatever the pieces'
// size, and the drain's pieces stay near it.
void ExpectSameDrained(const std::string& in, json::RawLayout layout) {
  std::string whole = "frame";
  const std::string shown = in.substr(0, 80);
  ASSERT_TRUE(json::AppendRawIndented(whole, in, layout)) << shown;
  for (size_t at : {size_t(1), size_t(7), size_t(4096), size_t(1) << 20}) {
    // Tiny pieces of a large layout would mean millions of drain calls, so only the larger sizes
    // run there.
    if (whole.size() > (4 << 20) && at < 4096) continue;
    std::string drained, out = "frame";
    size_t largest = 0;
    layout.drain_at = at;
    // Set anew in each pass because it captures that pass's drained and largest by reference.
    layout.drain = [&](std::string_view piece) -> platform::Status {
      drained.append(piece);
      largest = std::max(largest, piece.size());
      return {};
    };
    ASSERT_TRUE(json::AppendRawIndented(out, in, layout)) << shown;
    // The frame prefix is drained with the rest, so the sum includes it. Comparing inside
    // ASSERT_TRUE keeps megabytes out of a failure message.
    ASSERT_TRUE(drained + out == whole) << "drained at " << at << ": " << shown;
    // A piece passes its size only by what one step writes (64 KiB of a long run, or a line
    // break and its indentation).
    EXPECT_LE(largest, at + (64 << 10) + 4096 + 1 + size_t(layout.depth + 10000) * layout.indent.size()) << shown;
  }
}

TEST(JsonRawDrain, SameBytesAsTheWholeLayout) {
  for (const auto& c : kRawGolden) ExpectSameDrained(c.in, {.depth = 1});
  for (const auto& c : kQuoteGolden) ExpectSameDrained(c.want, {.depth = 3});
  for (const auto& c : kSyntaxGolden) {
    if (json::CheckValid(c.in) && c.in.size() < 1000) ExpectSameDrained(c.in, {.depth = 3});
  }
  ExpectSameDrained(Nested(2000), {.depth = 3});  // a nesting bomb: 16 MB from 4 KB
  ExpectSameDrained("\"" + std::string(3 << 20, 'x') + "<\"", {.depth = 3});
  ExpectSameDrained("{\"a\":[1, {\"b\":\"<x>\"}]}", {.depth = 2, .indent = "\t"});
  // Fixed seeds make a failing text repeatable.
  for (uint32_t seed = 0; seed < 500; ++seed) ExpectSameDrained(json::test::CornerGen(seed).Text(), {.depth = 3});
}

// The bound counts what was drained; a failing drain stops the layout with its error; an invalid
// text fails as it does undrained, whatever was drained before the fault was found.
TEST(JsonRawDrain, BoundsErrorsAndFaultsCountTheDrainedBytes) {
  std::string whole;
  ASSERT_TRUE(json::AppendRawIndented(whole, Nested(2000), {.depth = 1}));
  size_t drained = 0;
  auto count = [&](std::string_view piece) -> platform::Status {
    drained += piece.size();
    return {};
  };
  std::string out;
  // The limit equals the full size although out ends with only the undrained tail; the run with
  // one byte less must fail, so drained bytes count too.
  EXPECT_TRUE(json::AppendRawIndented(out, Nested(2000), {.depth = 1, .max_size = whole.size(), .drain = count, .drain_at = 4096}));
  EXPECT_EQ(drained + out.size(), whole.size());
  out.clear();
  auto over = json::AppendRawIndented(out, Nested(2000), {.depth = 1, .max_size = whole.size() - 1, .drain = count, .drain_at = 4096});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), json::Errc::LayoutTooLarge);
  EXPECT_TRUE(out.empty());
  for (int taken : {0, 1}) {
    // The drain fails at once (out as it was), or after taking a piece (out emptied).
    out = "kept";
    // With taken at 0 the first call fails and nothing has left out. With 1 the second call fails,
    // after "kept" went out in the first piece, so it cannot be restored.
    int calls = 0;
    auto full = json::AppendRawIndented(out, Nested(2000), {.depth = 1, .drain = [&](std::string_view) -> platform::Status {
      if (calls++ < taken) return {};
      return platform::fail("write: no space left on device");
    }, .drain_at = 4096});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().text(), "write: no space left on device");
    EXPECT_EQ(out, taken ? "" : "kept");
  }
  // The fault shows only at the very end, inside an open array after a 1 MiB string, so pieces
  // have already been drained by then.
  const std::string cut = "{\"a\": \"" + std::string(1 << 20, 'x') + "\", \"b\": [1, 2";
  out.clear();
  auto bad = json::AppendRawIndented(out, cut, {.drain = count, .drain_at = 4096});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unexpected end of JSON input");
}

}  // namespace
