// The request reader on its own: requests framed by their message lengths and decoded once whole.
#include "platform/netrpc/request_reader.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "platform/netrpc/protocol.h"
#include "platform/netrpc/services.h"

namespace platform::netrpc {
namespace {

// The request reader sees bytes as they arrive, in any split.
class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ok = [](const gob::Value&) -> Result<Reply> { return Reply(gob::Value::Struct(1)); };
    ASSERT_TRUE(services_.Add("Svc", {{"M", &kArg, "main.Arg", &kReply, "*main.Reply", ok}}));
  }
  std::string requests(const std::vector<std::pair<std::string, uint64_t>>& calls, const std::string& text = "t") {
    gob::Encoder enc;
    return requests(enc, calls, text);
  }
  // The same on a stream whose encoder has sent what came before.
  std::string requests(gob::Encoder& enc, const std::vector<std::pair<std::string, uint64_t>>& calls,
                       const std::string& text) {
    std::string bytes;
    for (const auto& [method, seq] : calls) {
      gob::Chunks out;  // refers to the argument's long text, so it is flattened while that lives
      gob::Value head = gob::Value::Struct(2);
      head.field(0).v = method;
      head.field(1).v = seq;
      EXPECT_TRUE(enc.Encode(RequestType(), head, out));
      gob::Value arg = gob::Value::Struct(1);
      arg.field(0).v = text;
      EXPECT_TRUE(enc.Encode(kArg, arg, out));
      bytes += out.flatten();
    }
    return bytes;
  }
  static inline const gob::Type kArg{gob::Kind::Struct, "Arg", {{"S", &gob::StringType()}}};
  static inline const gob::Type kReply{gob::Kind::Struct, "Reply", {{"C", &gob::IntType()}}};
  Services services_;
};

TEST_F(Reader, DecodesRequestsSplitAnywhere) {
  const std::string bytes = requests({{"Svc.M", 1}, {"Svc.Nope", 2}, {"Svc.M", 3}}, std::string(20000, 'x'));
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, bytes.size()}) {
    RequestReader r(services_);
    std::vector<Request> got;
    for (size_t at = 0; at < bytes.size(); at += step) {
      r.Append(std::string_view(bytes).substr(at, step));
      for (;;) {
        auto next = r.Next();
        ASSERT_TRUE(next) << next.error().text();
        if (!*next) break;
        got.push_back(std::move(**next));
      }
    }
    ASSERT_EQ(got.size(), 3u) << "step " << step;
    EXPECT_EQ(got[0].seq, 1u);
    ASSERT_NE(got[0].method, nullptr);
    EXPECT_EQ(got[0].arg.field(0).asString().size(), 20000u);
    EXPECT_EQ(got[1].method, nullptr);
    EXPECT_EQ(got[1].error, "rpc: can't find method Svc.Nope");
    EXPECT_EQ(got[2].seq, 3u);
    EXPECT_TRUE(r.Idle());
    EXPECT_EQ(r.AtEnd(), "");
  }
}

TEST_F(Reader, NamesARequestCutShortAndRefusesBadBytes) {
  const std::string bytes = requests({{"Svc.M", 1}});
  RequestReader cut(services_);
  cut.Append(std::string_view(bytes).substr(0, bytes.size() - 1));
  auto next = cut.Next();
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
  EXPECT_EQ(cut.AtEnd(), "unexpected EOF");

  RequestReader bad(services_);
  bad.Append(std::string("\xfa\x01\x00\x00\x00\x00\x00\xff\x81", 9));  // a message of 2^40 bytes
  EXPECT_FALSE(bad.Next());
}

double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Type definitions a caller may send ahead of a request: a record with n fields of n record types.
std::string definitions(gob::Encoder& enc, size_t n, std::deque<gob::Type>& types) {
  gob::Type& outer = types.emplace_back(gob::Type{gob::Kind::Struct, "Outer", {}});
  for (size_t i = 0; i < n; ++i) {
    const gob::Type& t =
        types.emplace_back(gob::Type{gob::Kind::Struct, "T" + std::to_string(i), {{"X", &gob::IntType()}}});
    outer.fields.push_back({"F" + std::to_string(i), &t});
  }
  gob::Chunks out;
  EXPECT_TRUE(enc.Encode(outer, gob::Value::Struct(n), out));
  std::string bytes = out.flatten();
  // Drop the value, the last message.
  size_t at = 0, last = 0;
  while (at < bytes.size()) {
    last = at;
    uint64_t len = uint8_t(bytes[at]);
    size_t head = 1;
    if (len >= 0x80) {  // the count of the length's own bytes, negated
      const size_t n = 256 - len;
      len = 0;
      for (size_t k = 1; k <= n; ++k) len = len << 8 | uint8_t(bytes[at + k]);
      head += n;
    }
    at += head + len;
  }
  return bytes.substr(0, last);
}

// A request that trickles in after a thousand type definitions costs a byte's work per byte, not
// a decoding of everything before it: 4,000 arrivals take well under a second of this thread
// (decoding the definitions again on each took about a millisecond apiece).
TEST_F(Reader, ATrickleAfterAThousandDefinitionsIsNotDecodedAgainPerByte) {
  std::deque<gob::Type> types;
  gob::Encoder enc;
  const std::string defs = definitions(enc, 1000, types);
  // Its header trickles: a long method name keeps the header's message unfinished for 4,000 bytes.
  const std::string request = requests(enc, {{"Svc." + std::string(4000, 'm'), 7}}, "t");
  RequestReader r(services_);
  r.Append(defs);
  auto first = r.Next();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(*first);
  const double before = threadCpuSeconds();
  std::optional<Request> got;
  for (char c : request) {
    ASSERT_FALSE(got) << "answered before its last byte";
    r.Append(std::string_view(&c, 1));
    auto next = r.Next();
    ASSERT_TRUE(next) << next.error().text();
    if (*next) got = std::move(**next);
  }
  const double spent = threadCpuSeconds() - before;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->seq, 7u);
  EXPECT_EQ(got->method, nullptr);
  EXPECT_NE(got->error.find("can't find method"), std::string::npos) << got->error;
  EXPECT_LT(spent, 0.5) << "seconds of CPU for " << request.size() << " one-byte arrivals";
  EXPECT_EQ(r.HeldBytes(), 0u);
}

// A message past the bound is refused from its length alone: after a request's header, that
// request is answered with the refusal and the stream ends; before any header, the stream ends.
TEST_F(Reader, AMessagePastTheBoundIsRefusedFromItsLength) {
  gob::Encoder enc;
  const std::string ok = requests(enc, {{"Svc.M", 1}}, std::string(kMaxRequestMessage - 100, 'x'));
  const std::string big = requests(enc, {{"Svc.M", 2}}, std::string(kMaxRequestMessage + 1, 'x'));
  RequestReader r(services_);
  r.Append(ok);
  r.Append(std::string_view(big).substr(0, 200));  // the header, and the start of the argument
  auto first = r.Next();
  ASSERT_TRUE(first && *first) << "a request within the bound is served";
  EXPECT_EQ((*first)->seq, 1u);
  auto refused = r.Next();
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ((*refused)->seq, 2u);
  EXPECT_EQ((*refused)->method, nullptr);
  EXPECT_NE((*refused)->error.find("exceeds the limit of 65536 bytes"), std::string::npos) << (*refused)->error;
  EXPECT_FALSE(r.Next()) << "the stream ends after the refusal";
  EXPECT_LT(r.HeldBytes(), 1000u) << "the large message was never held";

  RequestReader headless(services_);
  headless.Append(std::string("\xfd\x01\x00\x01", 4));  // a message of 64 KiB and a byte, before any header
  auto next = headless.Next();
  ASSERT_FALSE(next);
  EXPECT_NE(next.error().text().find("exceeds the limit"), std::string::npos) << next.error().text();
}

}  // namespace
}  // namespace platform::netrpc
