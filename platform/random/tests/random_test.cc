#include "platform/random/random.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

TEST(NewUUIDv4, HasVersionAndVariantInCanonicalForm) {
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = platform::random::NewUUIDv4();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(NewUUIDv4, FixedBytesGiveTheExpectedText) {
  auto ones = [](std::span<uint8_t> b) -> platform::Status {
    for (auto& x : b) x = 0xff;
    return {};
  };
  EXPECT_EQ(*platform::random::NewUUIDv4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST(NewUUIDv4, FailingSourceIsAnError) {
  auto broken = [](std::span<uint8_t>) -> platform::Status { return platform::fail("getrandom: function not implemented"); };
  auto id = platform::random::NewUUIDv4(broken);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "getrandom: function not implemented");
}

}  // namespace
