#include "platform/files/spool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace platform::files;

namespace {

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/spool_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    path_ = tmpl;
    auto d = Dir::Open(path_);
    ASSERT_TRUE(d) << d.error().text();
    dir_.emplace(std::move(*d));
  }
  void TearDown() override { fs::remove_all(path_); }
  static std::string readAll(const Spool& s, size_t step) {
    std::string out;
    while (out.size() < s.size()) {
      const size_t before = out.size();
      auto st = s.ReadAt(out.size(), step, out);
      EXPECT_TRUE(st) << st.error().text();
      if (!st || out.size() == before) break;
    }
    return out;
  }
  std::string path_;
  std::optional<Dir> dir_;
};

TEST_F(SpoolTest, ReadsBackInOrderAcrossMemoryFileAndTail) {
  struct Case {
    size_t budget;
    bool spills;
  };
  for (const Case c : {Case{1 << 20, false}, Case{5, true}, Case{0, true}}) {
    Spool s(c.budget, *dir_);
    std::string want;
    for (int i = 0; i < 100; ++i) {
      const std::string piece = "piece " + std::to_string(i) + ";";
      ASSERT_TRUE(s.Append(piece));
      want += piece;
    }
    s.End("<end>");
    want += "<end>";
    EXPECT_EQ(s.fd() >= 0, c.spills) << c.budget;
    EXPECT_EQ(s.size(), want.size());
    for (size_t step : {1, 7, 4096}) EXPECT_EQ(readAll(s, step), want) << c.budget << " " << step;
    EXPECT_FALSE(s.Append("late")) << "an ended spool takes nothing more";
    // The file has no name: the folder it was made in stays empty, even while it is open.
    EXPECT_TRUE(fs::is_empty(path_));
  }
}

// A full disk takes back the Append that did not fit whole, and the spool still ends.
TEST_F(SpoolTest, AFullFileKeepsTheLastWholeAppend) {
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 10000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  Spool s(100, *dir_);
  std::string want;
  const std::string piece(1000, 'x');
  bool full = false;
  for (int i = 0; i < 20 && !full; ++i) {
    std::string p = piece;
    p[0] = char('a' + i);
    if (auto st = s.Append(p); !st) {
      full = true;
      EXPECT_NE(st.error().text().find("file too large"), std::string::npos) << st.error().text();
    } else {
      want += p;
    }
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(full);
  s.End("]}");
  want += "]}";
  EXPECT_LT(want.size(), 10100u);
  EXPECT_EQ(readAll(s, 333), want);
}

}  // namespace

// A part taken back is gone wherever it lay (memory, file, across both), what follows it reads
// back in its place, and a front set last comes first.
TEST_F(SpoolTest, TakenBackBytesAndAFrontSetLastReadInOrder) {
  struct Case {
    size_t budget;
    size_t keep;  // bytes kept of "0123456789" before taking back
  };
  for (const Case c : {Case{1 << 20, 4}, Case{4, 6}, Case{6, 4}, Case{0, 0}, Case{0, 10}}) {
    Spool s(c.budget, *dir_);
    ASSERT_TRUE(s.Append("01234"));
    ASSERT_TRUE(s.Append("56789"));
    s.TakeBack(c.keep);
    EXPECT_EQ(s.size(), c.keep);
    ASSERT_TRUE(s.Append("abc"));
    s.Front("<head>");
    s.End("<end>");
    const std::string want = "<head>" + std::string("0123456789").substr(0, c.keep) + "abc<end>";
    for (size_t step : {1, 4096}) EXPECT_EQ(readAll(s, step), want) << c.budget << " " << c.keep;
  }
}
