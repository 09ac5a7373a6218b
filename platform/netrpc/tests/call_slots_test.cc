// The call slots on their own: how freed slots are shared among users and their connections.
#include "platform/netrpc/call_slots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::netrpc {
namespace {

TEST(CallSlots, AFreedSlotGoesToTheFirstInLineOfOneUser) {
  CallSlots slots(4);  // one user may hold 3
  std::vector<int> woken;
  const CallSlots::User u = 1000;
  for (int w = 1; w <= 3; ++w) EXPECT_TRUE(slots.Take(w, u, [] {}));
  EXPECT_FALSE(slots.Take(4, u, [&] { woken.push_back(4); })) << "past its share";
  EXPECT_FALSE(slots.Take(5, u, [&] { woken.push_back(5); }));
  EXPECT_FALSE(slots.Take(6, u, [&] { woken.push_back(6); }));
  slots.Leave(5);  // gone before its turn
  slots.Give(u);
  EXPECT_EQ(woken, std::vector<int>{4});
  slots.Give(u);
  EXPECT_EQ(woken, (std::vector<int>{4, 6}));
  slots.Give(u);
  slots.Give(u);
  slots.Give(u);
  EXPECT_TRUE(slots.Take(7, u, [] {})) << "all slots back";
}

// One user's flood holds its share and waits behind itself: another user's call takes a slot at
// once, and a freed slot goes to the user served longest ago, not to the first call in line.
TEST(CallSlots, OneUsersFloodDelaysOnlyThatUser) {
  struct Case {
    std::string name;
    size_t max;
    size_t flood;  // calls of the flooding user, in line before anyone else's
  };
  for (const Case& c : {Case{"bound 256", 256, 4096}, Case{"bound 8", 8, 4096}, Case{"bound 2", 2, 40}, Case{"bound 1", 1, 10}}) {
    CallSlots slots(c.max);
    const CallSlots::User flooder = 1001, other = 1002;
    std::vector<std::string> woken;
    size_t running = 0;
    for (size_t i = 0; i < c.flood; ++i) {
      if (slots.Take(i, flooder, [&woken] { woken.push_back("flood"); })) ++running;
    }
    EXPECT_EQ(running, std::max<size_t>(1, c.max - std::max<size_t>(1, c.max / 4))) << c.name;
    const bool now = slots.Take(100000, other, [&woken] { woken.push_back("other"); });
    if (c.max > 1) {
      EXPECT_TRUE(now) << c.name << ": a slot is kept for other users";
      continue;
    }
    EXPECT_FALSE(now);
    slots.Give(flooder);
    ASSERT_EQ(woken.size(), 1u) << c.name;
    EXPECT_EQ(woken[0], "other") << c.name << ": the other user's turn comes before the flood's next";
  }
}

// Freed slots go round the waiting users, the one never served (here: callers of unknown user) first.
TEST(CallSlots, UsersTakeFreedSlotsInTurn) {
  CallSlots slots(2);
  std::vector<std::string> woken;
  const CallSlots::User a = 1, b = 2;
  const CallSlots::User unknown = std::nullopt;
  EXPECT_TRUE(slots.Take(1, a, [] {}));
  EXPECT_TRUE(slots.Take(2, b, [] {}));
  for (uint64_t w = 10; w < 13; ++w) ASSERT_FALSE(slots.Take(w, a, [&woken, w] { woken.push_back("a" + std::to_string(w)); }));
  for (uint64_t w = 20; w < 23; ++w) ASSERT_FALSE(slots.Take(w, b, [&woken, w] { woken.push_back("b" + std::to_string(w)); }));
  ASSERT_FALSE(slots.Take(30, unknown, [&woken] { woken.push_back("?30"); }));
  for (int i = 0; i < 7; ++i) slots.Give(i % 2 == 0 ? a : b);
  EXPECT_EQ(woken, (std::vector<std::string>{"?30", "a10", "b20", "a11", "b21", "a12", "b22"}));
}

}  // namespace
}  // namespace platform::netrpc
