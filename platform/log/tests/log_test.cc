/*
 * Writes through the process-wide logger into real files in a temporary folder and reads them back
 * to check the prefix, line ends, rotation and concurrent use. Since the logger is shared by the
 * whole process, the fixture points it back at standard error after each of its tests. The
 * rotation tests compare output objects, file contents and open descriptors to tell a kept file
 * from a newly opened one. The escaping and prefix tests need no file and compare returned
 * strings.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace plog = platform::log;

namespace {

// Opens the file anew on each call and reads it to the end. A file that cannot be opened gives an
// empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/log_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Makes the logger drop its reference to the test's file before the folder goes, and sends
    // later lines to standard error.
    plog::SetOutput(nullptr);
    fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(LogTest, PrefixesLocalTimeAndAddsMissingLineFeedOnce) {
  auto out = plog::OpenFile(dir_ + "/agent.log");
  ASSERT_TRUE(out);
  plog::SetOutput(*out);
  plog::Print("plain");
  plog::Print("ends in newline\n");
  plog::Printf("value {} and {}", 7, "x");
  // No flush is needed first: Print hands its line to the kernel before it returns.
  std::string text = slurp(dir_ + "/agent.log");
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Three and not four: the message that brought its own line feed did not get a second one.
  ASSERT_EQ(lines.size(), 3u);
  for (auto& l : lines) EXPECT_TRUE(std::regex_search(l, line)) << l;
  // The prefix is 20 characters: 10 for the date, a space, 8 for the time and a space. The message
  // starts right after it.
  EXPECT_EQ(lines[0].substr(20), "plain");
  EXPECT_EQ(lines[1].substr(20), "ends in newline");
  EXPECT_EQ(lines[2].substr(20), "value 7 and x");
}

TEST(LogPrefix, IsLocalDateAndTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(plog::Prefix(0), "1970/01/01 00:00:00 ");
  // Five and a half hours ahead of UTC, so the minutes have to follow the zone as well. tzset
  // makes the C library read the changed variable.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(plog::Prefix(0), "1970/01/01 05:30:00 ");
  unsetenv("TZ");
  tzset();
}

TEST_F(LogTest, OutputStaysOpenWhileTheLoggerHoldsIt) {
  {
    auto out = plog::OpenFile(dir_ + "/agent.log");
    ASSERT_TRUE(out);
    plog::SetOutput(*out);
  }  // the opener lets go of its handle, as an RPC call does when it returns
  // The logger's reference is the last one now; had it kept a bare descriptor number, the file
  // would be closed already.
  plog::Print("still written");
  EXPECT_NE(slurp(dir_ + "/agent.log").find("still written"), std::string::npos);
}

TEST_F(LogTest, ReopenFollowsARotatedFile) {
  const std::string path = dir_ + "/agent.log";
  plog::SetOutput(*plog::OpenFile(path));
  plog::Print("before rotation");
  // A rename keeps the open descriptor on the same file, so without the second OpenFile the next
  // line would land in agent.log.1.
  fs::rename(path, path + ".1");
  plog::SetOutput(*plog::OpenFile(path));
  plog::Print("after rotation");
  EXPECT_NE(slurp(path + ".1").find("before rotation"), std::string::npos);
  EXPECT_EQ(slurp(path).find("before rotation"), std::string::npos);
  EXPECT_NE(slurp(path).find("after rotation"), std::string::npos);
}

// Each call re-points the logger at the file at the log path: after a rotation by move, a
// deletion or a link repointed, lines go to a new file there and none to the old one; with nothing
// moved, the open output is kept, with no descriptor opened.
TEST_F(LogTest, ReopenIfMovedFollowsThePathAndKeepsAnUnmovedFile) {
  const std::string path = dir_ + "/agent.log";
  struct Case {
    const char* name;
    bool via_link;  // the log path is a link to the file
    // Gets the file that holds the lines, which is the link's target when via_link is set.
    std::function<void(const std::string& file)> change;
    bool moved;
  } cases[] = {
      {"unchanged", false, [](const std::string&) {}, false},
      {"unchanged, through a link", true, [](const std::string&) {}, false},
      {"renamed away", false, [&](const std::string& file) { fs::rename(file, file + ".1"); }, true},
      {"deleted", false, [](const std::string& file) { fs::remove(file); }, true},
      {"replaced by another file", false,
       [&](const std::string& file) {
         // The path still exists after this change, so a check for existence would miss it; the
         // differing inode gives it away.
         std::ofstream(dir_ + "/other") << "";
         fs::rename(dir_ + "/other", file);
       },
       true},
      {"its folder renamed and made again", false,
       [&](const std::string&) {
         // The absolute log path now leads into the new, empty folder, while the open file has
         // moved along with the old one.
         fs::rename(dir_, dir_ + ".moved");
         fs::create_directory(dir_);
       },
       true},
      {"link repointed", true,
       [&](const std::string&) {
         // Removes the link and not its target. target2 does not exist yet; opening through the
         // dangling link creates it.
         fs::remove(path);
         fs::create_symlink(dir_ + "/target2", path);
       },
       true},
  };
  // Makes the mode of new files predictable: 0666 less 027 is 0640, checked below.
  const mode_t old_mask = ::umask(027);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so what the previous one left is cleared. They leave plain files
    // and links there, for which a remove without recursion is enough.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    const std::string file = c.via_link ? dir_ + "/target" : path;
    if (c.via_link) fs::create_symlink(file, path);
    plog::SetOutput(*plog::OpenFile(path));
    plog::Print("before");
    // This reference keeps the old descriptor open after the logger moves on, so its file can
    // still be read through /proc.
    const std::shared_ptr<plog::Output> old = plog::CurrentOutput();
    // Looked at before the change too, as every call does.
    auto before = plog::ReopenIfMoved(path);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->get(), old.get());
    c.change(file);
    // The listing itself holds a descriptor, but it does so in both counts, so the comparison is
    // not affected.
    const auto fds = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    auto out = plog::ReopenIfMoved(path);
    ASSERT_TRUE(out);
    const auto fds_after = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    plog::SetOutput(*out);
    plog::Print("after");
    // Reaches the file behind the old descriptor even when it has been renamed or deleted and no
    // known path leads to it.
    const std::string old_text = slurp("/proc/self/fd/" + std::to_string(old->fd()));
    const std::string new_text = slurp(path);
    if (!c.moved) {
      EXPECT_EQ(out->get(), old.get());
      EXPECT_EQ(fds_after, fds);
      EXPECT_NE(new_text.find("before"), std::string::npos);
      EXPECT_NE(new_text.find("after"), std::string::npos);
      continue;
    }
    EXPECT_NE(out->get(), old.get());
    EXPECT_NE(old_text.find("before"), std::string::npos);
    EXPECT_EQ(old_text.find("after"), std::string::npos);
    EXPECT_EQ(new_text.find("before"), std::string::npos);
    EXPECT_NE(new_text.find("after"), std::string::npos);
    // status follows links, so the repointed case checks the mode of target2.
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
    // This folder lies beside dir_, where TearDown would not find it. For the other cases there is
    // nothing to remove.
    fs::remove_all(dir_ + ".moved");
  }
  ::umask(old_mask);
}

// A path that cannot be stat'ed is opened as before, with open's own error.
TEST_F(LogTest, ReopenIfMovedReportsTheOpenError) {
  const std::string path = dir_ + "/sub/agent.log";
  fs::create_directory(dir_ + "/sub");
  plog::SetOutput(*plog::OpenFile(path));
  // The logger still holds the deleted file open under this very path, yet must not be handed it
  // back. The new open fails because the parent folder is gone.
  fs::remove_all(dir_ + "/sub");
  auto out = plog::ReopenIfMoved(path);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "open " + path + ": no such file or directory");
}

TEST_F(LogTest, MissingDirectoryIsAnError) {
  // Opening creates a missing file, but not a missing folder.
  auto out = plog::OpenFile(dir_ + "/missing/agent.log");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "open " + dir_ + "/missing/agent.log: no such file or directory");
}

// Lines from many threads while others keep repointing the output: every line lands whole,
// in one of the files, and none is lost.
TEST_F(LogTest, ConcurrentLinesAndRepointsLoseNothing) {
  const std::string path = dir_ + "/agent.log";
  plog::SetOutput(*plog::OpenFile(path));
  constexpr int kWriters = 4, kLines = 500;
  std::atomic<bool> stop{false};
  std::thread repointer([&] {
    while (!stop) {
      // The path is never moved, so the old and new descriptors append to one file and a single
      // read at the end can count every line.
      auto out = plog::OpenFile(path);
      if (out) plog::SetOutput(*out);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < kLines; ++i) plog::Printf("writer {} line {} {}", w, i, std::string(100, 'x'));
    });
  }
  for (auto& t : writers) t.join();
  // Set after the writers are done, so that repointing goes on for as long as lines are written.
  stop = true;
  repointer.join();
  std::istringstream in(slurp(path));
  int count = 0;
  for (std::string l; std::getline(in, l);) {
    // The match must cover the whole line, so a torn or merged line fails: 20 prefix characters,
    // one digit for the writer, then exactly 100 x.
    ASSERT_TRUE(std::regex_match(l, std::regex(R"(.{20}writer \d line \d+ x{100})"))) << l;
    ++count;
  }
  // 4 writers with 500 lines each make 2000.
  EXPECT_EQ(count, kWriters * kLines);
}

TEST(EscapeValue, KeepsOneLineAndLeavesOrdinaryTextAlone) {
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  } cases[] = {
      {"plain text, backslash and UTF-8 kept", R"(8001 C:\x é 日本 😀)", R"(8001 C:\x é 日本 😀)"},
      {"forged line", "8001\n2026/12/15 10:00:00 Agent started Successfully",
       R"(8001\n2026/12/15 10:00:00 Agent started Successfully)"},
      {"carriage return, tab, escape, NUL, DEL", std::string("a\rb\tc\x1b[2Jd\0e\x7f", 13),
       R"(a\rb\tc\x1b[2Jd\x00e\x7f)"},
      {"C1 controls and line separators", "a\u0085b\u009bc\u2028d\u2029e", R"(a\u0085b\u009bc\u2028d\u2029e)"},
      {"bytes that are not UTF-8", "a\x9b" "b\xc0\xaf" "c\xed\xa0\x80" "d\xff", R"(a\x9bb\xc0\xafc\xed\xa0\x80d\xff)"},
      {"a character cut short at the end", "ab\xe6\x97", R"(ab\xe6\x97)"},
  };
  // Invalid sequences are escaped byte by byte: c0 can never start a character, and ed a0 80 would
  // be the surrogate D800. The value ending in e6 97 lacks its third byte, but gets no cut mark
  // because it is shorter than the limit.
  for (const auto& c : cases) EXPECT_EQ(plog::EscapeValue(c.value), c.want) << c.name;
}

TEST(EscapeValue, CutsLongValuesAndSaysSo) {
  // 4 << 20 is 4194304, the full length that the mark must name although 1024 bytes are kept.
  const std::string big(4 << 20, '9');
  EXPECT_EQ(plog::EscapeValue(big), std::string(plog::kMaxValueBytes, '9') + "...[cut, 4194304 bytes]");
  // Exactly at the limit nothing is left over, so no mark is added.
  EXPECT_EQ(plog::EscapeValue(std::string(plog::kMaxValueBytes, 'x')), std::string(plog::kMaxValueBytes, 'x'));
  // Never inside a character: the three bytes of 日 straddle the limit.
  EXPECT_EQ(plog::EscapeValue("ab日", 3), "ab...[cut, 5 bytes]");
  // Escapes count what they stand for, not what they take.
  EXPECT_EQ(plog::EscapeValue("\n\n\n\n", 2), R"(\n\n...[cut, 4 bytes])");
}

}  // namespace
