/*
 * Feeds the user found by name into the group listing, then checks that absent names and ids fail
 * as NoSuchName.
 */
#include "platform/users/users.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace platform::users {
namespace {

// Against the machine's own name service, where root always exists.
TEST(Users, LooksUpUsersAndGroupsAndTellsAMissingNameApart) {
  auto root = UserByName("root");
  // ASSERT ends the test on failure, before root is dereferenced below.
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(root->uid, 0u);
  auto by_id = UserById(0);
  ASSERT_TRUE(by_id) << by_id.error().text();
  EXPECT_EQ(by_id->name, "root");
  auto group = GroupByName("root");
  ASSERT_TRUE(group) << group.error().text();
  EXPECT_EQ(group->gid, 0u);
  auto groups = GroupsOf(*root);
  ASSERT_TRUE(groups) << groups.error().text();
  // getgrouplist includes the gid passed to it, so this holds even if no group lists root as a
  // member.
  EXPECT_NE(std::find(groups->begin(), groups->end(), root->gid), groups->end());

  for (const auto& missing : {UserByName("no-such-user-ta"), UserById(4'000'000'000u)}) {
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(Errc::NoSuchName)) << missing.error().text();
  }
  auto no_group = GroupByName("no-such-group-ta");
  ASSERT_FALSE(no_group);
  EXPECT_TRUE(no_group.error().is(Errc::NoSuchName));
  // The text is "no such " followed by the "group " + name that GroupByName passes to lookUp.
  EXPECT_EQ(no_group.error().text(), "no such group no-such-group-ta");
}

}  // namespace
}  // namespace platform::users
