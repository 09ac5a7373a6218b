/*
 * Pins down who may call the agent's RPC service, from the text of the callers file to the
 * decision on a single uid. The first tests feed ParseCallers strings and ReadCallers real files
 * whose mode, owner or kind changes. The CallersPolicy tests then write a callers file, build a
 * Callers on it and ask it about uids, with Quick first and Decide only where Quick gives no
 * answer. Log lines and Notes are compared word for word, so rewording a message in the code under
 * test breaks these tests. File ownership and uid lookups are real, while time is a variable the
 * fixture holds.
 */
#include "telemetry/rpc/callers.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/support/test_support.h"

namespace telemetry::agent {
namespace {

using namespace std::chrono_literals;

TEST(ParseCallers, TakesOneNameOrGroupPerLineAndNamesTheFirstBadLine) {
  struct Case {
    const char* text;
    std::vector<std::string> users;
    std::vector<std::string> groups;
    const char* error;  // empty: parses
  };
  const Case cases[] = {
      {"", {}, {}, ""},
      {"# only a comment\n\n   \n", {}, {}, ""},
      {"alice\n@consumers\n", {"alice"}, {"consumers"}, ""},
      {"  alice  # our consumer\r\n\t@consumers\nalice\n@consumers", {"alice"}, {"consumers"}, ""},
      {"alice@example.com\nEXAMPLE\\bob\nsvc-1.x_y$", {"alice@example.com", "EXAMPLE\\bob", "svc-1.x_y$"}, {}, ""},
      {"alice\nalice bob\n", {}, {}, "line 2: one name per line, not \"alice bob\""},
      {"@\n", {}, {}, "line 1: no group name after @"},
      {"a:b\n", {}, {}, "line 1: \"a:b\" is not a user or @group name"},
      {"x\n\n../etc/passwd\n", {}, {}, "line 3: \"../etc/passwd\" is not a user or @group name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto list = ParseCallers(c.text);
    if (*c.error != '\0') {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->users, c.users);
    EXPECT_EQ(list->groups, c.groups);
  }
  // The length is given because a view built from the literal alone would stop at the NUL and see
  // only "alice\nbo", which parses. Six bytes for the first line and five for the second make 11.
  auto nul = ParseCallers(std::string_view("alice\nbo\0b\n", 11));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().text().starts_with("line 2: ")) << nul.error().text();
  auto long_name = ParseCallers(std::string(300, 'a'));
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().text(), "line 1: a name longer than 256 bytes");
}

// Whoever can write the file decides who takes the telemetry.
TEST(ReadCallers, RefusesAFileOthersCanWriteALinkAndAFolder) {
  testsupport::TempDir dir;
  const std::string path = dir / "callers.conf";
  // An absent file is a success holding no list, which is distinct from an error; callers of
  // ReadCallers must check both levels.
  auto absent = ReadCallers(path);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  dir.write("callers.conf", "alice\n");
  struct Case {
    mode_t mode;
    const char* error;  // empty: read
  };
  for (const Case& c : {Case{0644, ""}, Case{0600, ""}, Case{0664, "writable by root alone"}, Case{0646, "writable by root alone"}}) {
    // Set with chmod because a mode given at creation would be cut by the umask. 0664 adds write
    // for the group and 0646 write for others; either one is enough for refusal.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto got = ReadCallers(path);
    if (*c.error == '\0') {
      ASSERT_TRUE(got && got->has_value()) << c.mode;
      EXPECT_EQ((*got)->users, std::vector<std::string>{"alice"});
    } else {
      ASSERT_FALSE(got) << c.mode;
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
    }
  }
  // The loop ends on 0646, so the mode is put right first; otherwise the refusal below could come
  // from the mode and not from the owner.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(::chown(path.c_str(), 1, 0), 0);  // tests run as root
  auto foreign = ReadCallers(path);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().text().find("owned by uid 1 "), std::string::npos) << foreign.error().text();
  // The target still belongs to uid 1. Getting "not a regular file" and not the owner's message
  // shows that the link itself is judged, without following it.
  ASSERT_EQ(::symlink(path.c_str(), (dir / "link").c_str()), 0);
  auto link = ReadCallers(dir / "link");
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().text().find("not a regular file"), std::string::npos) << link.error().text();
  std::filesystem::create_directory(dir / "folder");
  EXPECT_FALSE(ReadCallers(dir / "folder"));
}

// Decisions against the machine's own users: daemon (uid 1), bin (uid 2, group bin), sys (uid 3,
// primary group sys), which every Debian system has.
class CallersPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* u : {"daemon", "bin", "sys"}) {
      if (::getpwnam(u) == nullptr) GTEST_SKIP() << "no user " << u;
    }
  }
  // The clock reads now_ through this at each call, so a test moves time by changing now_, and the
  // Callers must not outlive the fixture.
  std::unique_ptr<Callers> make() {
    return std::make_unique<Callers>(Callers::Options{.path = path_, .now = [this] { return now_; }});
  }
  void write(const std::string& text) {
    // A new file each time: the change shows in its identity whatever the clock's grain.
    std::ofstream(path_ + ".new", std::ios::binary) << text;
    // The stream is a temporary, closed at the end of its statement, so the text is complete
    // before the rename puts it in place in one step.
    std::filesystem::rename(path_ + ".new", path_);
  }
  // Quick, and Decide when Quick leaves it open.
  bool admit(Callers& c, std::optional<uint32_t> uid) {
    // Tests whether Quick answered, not what it answered: a refusal is a present optional holding
    // false and is returned as it is.
    if (auto quick = c.Quick(uid)) return *quick;
    return c.Decide(uid);
  }
  testsupport::LogCapture log_;
  testsupport::TempDir dir_;
  // Must stay declared after dir_, since members are initialised in order of declaration.
  std::string path_ = dir_ / "callers.conf";
  Callers::Clock::time_point now_ = Callers::Clock::time_point(1h);
};

TEST_F(CallersPolicy, WithoutTheFileEveryoneIsServedWithItRootAndTheListed) {
  const std::optional<uint32_t> unknown;
  {
    auto c = make();
    for (auto uid : {std::optional<uint32_t>(0), std::optional<uint32_t>(2), std::optional<uint32_t>(4'000'000'000u), unknown}) {
      EXPECT_EQ(c->Quick(uid), std::optional<bool>(true));  // no lookup, no worker
    }
  }
  // Uid 3 is not listed by name and gets in through @sys alone. The two names that do not exist
  // are reported together in one log line and do not spoil the rest of the list.
  write("daemon\n@sys\nghost\n@no-such-group-ta\n");
  auto c = make();
  struct Case {
    std::optional<uint32_t> uid;
    bool served;
  } cases[] = {{0, true}, {1, true}, {3, true}, {2, false}, {4'000'000'000u, false}, {unknown, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.uid ? std::to_string(*k.uid) : "unknown");
    EXPECT_EQ(admit(*c, k.uid), k.served);
    // Decided once, then answered on the loop without a lookup.
    EXPECT_EQ(c->Quick(k.uid), std::optional<bool>(k.served));
  }
  auto lines = log_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "rpc: " + path_ + ": serving root and daemon (uid 1), @sys (gid 3)"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "rpc: " + path_ + ": no such user or group: ghost, @no-such-group-ta"), lines.end());
  // Each refused caller was asked about twice, once through admit and once through Quick, hence 2.
  // A Quick that leaves the question open adds nothing to the count.
  EXPECT_EQ(c->Notes(), (std::vector<std::string>{"refused unknown user: 2", "refused uid 2 (bin): 2",
                                                  "refused uid 4000000000 (no such user): 2"}));
}

TEST_F(CallersPolicy, FollowsTheFileAsItChangesAndKeepsTheLastGoodListOverAGarbledOne) {
  write("bin\n");
  auto c = make();
  EXPECT_TRUE(admit(*c, 2));
  EXPECT_FALSE(admit(*c, 1));
  write("daemon\n");
  EXPECT_EQ(c->Quick(2), std::nullopt);  // the change is read off the loop
  EXPECT_FALSE(admit(*c, 2));
  EXPECT_TRUE(admit(*c, 1));
  // The first line is valid, yet the file is rejected as a whole; daemon is still served because
  // the list read before it stays in force.
  write("daemon\nbin sys\n");
  EXPECT_TRUE(admit(*c, 1));
  EXPECT_FALSE(admit(*c, 2));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(admit(*c, 1));
  const auto after_garbled = log_.lines();
  auto garbled = std::count(after_garbled.begin(), after_garbled.end(),
                            "rpc: " + path_ + ": line 2: one name per line, not \"bin sys\"; keeping the previous list of callers");
  EXPECT_EQ(garbled, 1);  // once for that version of the file
  // Removal is not treated like a garbled file: the previous list is dropped and even a caller of
  // unknown user is served.
  std::filesystem::remove(path_);
  EXPECT_TRUE(admit(*c, 2));
  EXPECT_TRUE(admit(*c, std::nullopt));
  auto lines = log_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "rpc: " + path_ + " is gone: every local caller is served"), lines.end());
}

TEST_F(CallersPolicy, AGarbledFileAtStartServesRootAlone) {
  // With no earlier good list to fall back on, a bad file must not count as an absent one, which
  // would serve everybody.
  write("@\n");
  auto c = make();
  EXPECT_TRUE(admit(*c, 0));
  EXPECT_FALSE(admit(*c, 1));
  auto lines = log_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "rpc: " + path_ + ": line 1: no group name after @; serving root alone until it is fixed"),
            lines.end());
}

TEST_F(CallersPolicy, LogsOneLinePerRefusedUserPerMinuteAndCountsEveryRefusal) {
  write("daemon\n");
  auto c = make();
  const std::string bin_line = "rpc: refused a caller running as uid 2 (bin): not listed in " + path_;
  // Matches by prefix, because a later line for the same user carries a count of refusals after
  // the same words.
  auto count = [&](const std::string& prefix) {
    auto lines = log_.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  // Ten rounds at 0, 5, up to 45 seconds stay within one minute of the first refusal, so each user
  // gets a single line.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(admit(*c, 2));
    EXPECT_FALSE(admit(*c, 3));
    now_ += 5s;
  }
  EXPECT_EQ(count(bin_line), 1);
  EXPECT_EQ(count("rpc: refused a caller running as uid 3 (sys)"), 1);
  // The loop left the clock at 50 seconds; 15 more make 65, past the minute since uid 2's first
  // line.
  now_ += 15s;
  EXPECT_FALSE(admit(*c, 2));
  EXPECT_EQ(count(bin_line), 2);
  // Nine refusals from the loop went unlogged after the first, and the one that triggers this line
  // is counted too, which makes 10. Notes counts from the start, so it shows 11.
  EXPECT_EQ(log_.lines().back(), bin_line + " (10 refusals since the last such line)");
  EXPECT_EQ(c->Notes(), (std::vector<std::string>{"refused uid 2 (bin): 11", "refused uid 3 (sys): 10"}));
}

}  // namespace
}  // namespace telemetry::agent
