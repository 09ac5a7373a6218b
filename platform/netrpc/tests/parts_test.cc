// The server's parts on their own: the worker pool, the call slots and the request reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "platform/netrpc/call_slots.h"
#include "platform/netrpc/protocol.h"
#include "platform/netrpc/request_reader.h"
#include "platform/netrpc/services.h"

namespace platform::netrpc {
namespace {

using namespace std::chrono_literals;

// With both slots taken, 3, 4 and 5 queue in that order. Leave drops 4 from the queue, so the
// first Give wakes 3 and the next one skips to 5.
TEST(CallSlots, AFreedSlotGoesToTheFirstInLine) {
  CallSlots slots(2);
  std::vector<int> woken;
  EXPECT_TRUE(slots.Take(1, [] {}));
  EXPECT_TRUE(slots.Take(2, [] {}));
  EXPECT_FALSE(slots.Take(3, [&] { woken.push_back(3); }));
  EXPECT_FALSE(slots.Take(4, [&] { woken.push_back(4); }));
  EXPECT_FALSE(slots.Take(5, [&] { woken.push_back(5); }));
  slots.Leave(4);  // gone before its turn
  slots.Give();
  EXPECT_EQ(woken, std::vector<int>{3});
  // The slot passed on as it was: still none free for a newcomer.
  EXPECT_FALSE(slots.Take(6, [&] { woken.push_back(6); }));
  // These wake 5 and then 6. The two Gives after them find nobody in line, so both slots come free
  // and 7 gets one at once.
  slots.Give();
  slots.Give();
  EXPECT_EQ(woken, (std::vector<int>{3, 5, 6}));
  slots.Give();
  slots.Give();
  EXPECT_TRUE(slots.Take(7, [] {}));
}

// The request reader sees bytes as they arrive, in any split.
class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ok = [](const gob::Value&) -> Result<Reply> { return Reply(gob::Value::Struct(1)); };
    ASSERT_TRUE(services_.Add("Svc", {{"M", &kArg, "main.Arg", &kReply, "*main.Reply", ok}}));
  }
  // One encoder serves all the calls, so type definitions go out only ahead of their first use.
  // The bytes are thus one stream, to be read from its start by a fresh RequestReader.
  std::string requests(const std::vector<std::pair<std::string, uint64_t>>& calls, const std::string& text = "t") {
    gob::Encoder enc;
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
  // Static, so the addresses given to Add outlast each test's services_.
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
      // One Append may complete several requests: with a step of bytes.size() all three arrive
      // together. So Next is called until it yields an empty optional, which means more bytes are
      // needed; a failed result would mean a broken stream.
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
    // An unknown method doesn't break the stream: the request carries the error text, and its
    // argument is still consumed, or the third request would not decode.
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
  // One byte short is no error for Next, as the rest may still come; only AtEnd reports it.
  cut.Append(std::string_view(bytes).substr(0, bytes.size() - 1));
  auto next = cut.Next();
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
  EXPECT_EQ(cut.AtEnd(), "unexpected EOF");

  RequestReader bad(services_);
  // The first byte, 0xfa, is 256 - 6, so six length bytes follow: 01 and five zeros, which make
  // 2^40. The explicit size of 9 keeps the string from ending at the first zero.
  bad.Append(std::string("\xfa\x01\x00\x00\x00\x00\x00\xff\x81", 9));  // a message of 2^40 bytes
  EXPECT_FALSE(bad.Next());
}

}  // namespace
}  // namespace platform::netrpc
