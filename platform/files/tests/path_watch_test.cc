#include "platform/files/path_watch.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace fs = std::filesystem;
using platform::files::PathWatch;

namespace {

// On tmpfs, whose every change the kernel sees.
class PathWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/dev/shm/path_watch_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    folder_ = root_ / "parent" / "spool";
    file_ = root_ / "parent" / "agent.log";
    Fresh();
  }
  void TearDown() override { fs::remove_all(root_); }
  void Fresh() {
    fs::remove_all(root_);
    fs::create_directories(folder_);
    Touch(file_);
  }
  static void Touch(const fs::path& p) { std::ofstream(p) << "{}"; }
  // Marks once the watch has taken the path as it is now; fails unless it then stays put.
  static uint64_t Settled(PathWatch& watch) {
    (void)watch.Mark();
    const uint64_t mark = watch.Mark();
    EXPECT_EQ(watch.Mark(), mark) << "moved with nothing changed";
    return mark;
  }
  fs::path root_, folder_, file_;
};

using Change = std::function<void(const fs::path& root, const fs::path& path)>;
struct Case {
  const char* name;
  Change change;
};

// What replaces or hides whatever a path names, for a folder and a file alike.
const Case kReplaced[] = {
    {"moved away and made again", [](auto& r, auto& p) {
       fs::rename(p, r / "old");
       fs::is_directory(r / "old") ? (void)fs::create_directory(p) : (void)std::ofstream(p);
     }},
    {"removed and made again", [](auto&, auto& p) {
       fs::remove_all(p);
       fs::create_directory(p);
     }},
    {"replaced by a rename over it", [](auto& r, auto& p) {
       fs::is_directory(p) ? (void)fs::create_directory(r / "new") : (void)std::ofstream(r / "new");
       fs::rename(r / "new", p);
     }},
    {"parent renamed and the path made again", [](auto& r, auto& p) {
       fs::rename(p.parent_path(), r / "moved");
       fs::create_directories(p.parent_path());
       fs::is_directory(r / "moved" / p.filename()) ? (void)fs::create_directory(p) : (void)std::ofstream(p);
     }},
};

TEST_F(PathWatchTest, EveryWayAnEntryCanArriveInAWatchedFolderMovesTheMark) {
  std::vector<Case> cases = {
      {"file written", [](auto&, auto& f) { Touch(f / "a.json"); }},
      {"folder made", [](auto&, auto& f) { fs::create_directory(f / "sub"); }},
      {"link made", [](auto&, auto& f) { fs::create_symlink("/etc/hostname", f / "l"); }},
      {"hard link from outside", [](auto& r, auto& f) { Touch(r / "out"); fs::create_hard_link(r / "out", f / "h"); }},
      {"renamed in from beside", [](auto& r, auto& f) { Touch(r / "beside"); fs::rename(r / "beside", f / "b.json"); }},
  };
  cases.insert(cases.end(), std::begin(kReplaced), std::end(kReplaced));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    PathWatch watch(folder_.string() + "/", PathWatch::Watch::Entries);
    const uint64_t quiet = Settled(watch);
    c.change(root_, folder_);
    EXPECT_NE(watch.Mark(), quiet);
    // Watching again where the path now leads: quiet once more, and still hears what comes.
    const uint64_t settled = Settled(watch);
    Touch(folder_ / "next.json");
    EXPECT_NE(watch.Mark(), settled);
  }
}

TEST_F(PathWatchTest, AWatchedFileMovesTheMarkOnlyWhenThePathNamesAnotherFile) {
  for (const auto& c : kReplaced) {
    SCOPED_TRACE(c.name);
    Fresh();
    PathWatch watch(file_.string(), PathWatch::Watch::Object);
    // Held open, as a logger holds its file: the file outlives its name.
    std::ofstream held(file_, std::ios::app);
    const uint64_t quiet = Settled(watch);
    std::ofstream(file_, std::ios::app) << "a line\n";
    Touch(file_.parent_path() / "other.log");
    fs::remove(file_.parent_path() / "other.log");
    EXPECT_EQ(watch.Mark(), quiet) << "appending or a neighbour changing is no change";
    c.change(root_, file_);
    EXPECT_NE(watch.Mark(), quiet);
    const uint64_t settled = Settled(watch);
    fs::remove(file_);
    EXPECT_NE(watch.Mark(), settled) << "removed";
  }
}

TEST_F(PathWatchTest, RemovingOrReadingEntriesLeavesTheMark) {
  Touch(folder_ / "a.json");
  PathWatch watch(folder_.string(), PathWatch::Watch::Entries);
  const uint64_t quiet = Settled(watch);
  std::ifstream(folder_ / "a.json").get();
  fs::remove(folder_ / "a.json");
  for (const auto& e : fs::directory_iterator(folder_)) (void)e;
  EXPECT_EQ(watch.Mark(), quiet);
}

TEST_F(PathWatchTest, AMissingFolderIsWatchedOnceItIsMade) {
  fs::remove_all(root_ / "parent");
  PathWatch watch(folder_.string(), PathWatch::Watch::Entries);
  const uint64_t first = watch.Mark();
  EXPECT_NE(watch.Mark(), first) << "nothing is known of a folder that is not there";
  fs::create_directories(folder_);
  const uint64_t quiet = Settled(watch);
  Touch(folder_ / "a.json");
  EXPECT_NE(watch.Mark(), quiet);
}

TEST_F(PathWatchTest, WhatCannotBeWatchedWholeIsNeverTrusted) {
  fs::create_directory_symlink(folder_, root_ / "link");
  const std::string paths[] = {
      "/proc/self/",                          // a file system whose changes need not pass through here
      (root_ / "link").string(),              // a link at the end
      (root_ / "link" / ".." / "spool").string(),
      "relative/path",
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    PathWatch watch(p, PathWatch::Watch::Entries);
    const uint64_t first = watch.Mark();
    EXPECT_NE(watch.Mark(), first);
  }
}

TEST_F(PathWatchTest, AMountOverThePathOrAFolderOnTheWayMovesTheMark) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  // In a child with mounts of its own, so nothing outside it sees them.
  const std::string targets[] = {folder_.string(), folder_.parent_path().string()};
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    Fresh();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(3);
      PathWatch watch(folder_.string(), PathWatch::Watch::Entries);
      (void)watch.Mark();
      const uint64_t quiet = watch.Mark();
      if (watch.Mark() != quiet) _exit(4);
      if (::mount("tmpfs", target.c_str(), "tmpfs", 0, nullptr) != 0) _exit(5);
      fs::create_directories(folder_);
      const uint64_t mounted = watch.Mark();
      if (mounted == quiet) _exit(1);
      (void)watch.Mark();
      const uint64_t settled = watch.Mark();
      Touch(folder_ / "a.json");
      _exit(watch.Mark() != settled ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the mount went unseen; 2: the new folder is not watched; 3-5: set-up";
  }
}

// Under a glance the questions share one poll: what came before it is seen by every watch asked,
// and what comes after it by the next question once the glance is over.
TEST_F(PathWatchTest, QuestionsUnderAGlanceSeeEverythingBeforeItsPoll) {
  PathWatch folder(folder_.string(), PathWatch::Watch::Entries);
  PathWatch file(file_.string(), PathWatch::Watch::Object);
  const uint64_t folder_quiet = Settled(folder);
  const uint64_t file_quiet = Settled(file);
  Touch(folder_ / "a.json");
  fs::rename(file_, root_ / "agent.log.1");
  Touch(file_);
  uint64_t folder_seen = 0;
  {
    const PathWatch::Glance glance;
    folder_seen = folder.Mark();
    EXPECT_NE(folder_seen, folder_quiet);
    EXPECT_NE(file.Mark(), file_quiet);
    Touch(folder_ / "b.json");  // after the glance's poll
  }
  EXPECT_NE(folder.Mark(), folder_seen) << "an arrival during a glance was lost";
  const uint64_t folder_again = Settled(folder);
  const uint64_t file_again = Settled(file);
  {
    const PathWatch::Glance glance;
    EXPECT_EQ(folder.Mark(), folder_again);
    EXPECT_EQ(file.Mark(), file_again);
  }
}

// The mount table tells a change only to the poll that sees it: one a glance's poll saw for a
// watch it did not ask about is still told to that watch's next question.
TEST_F(PathWatchTest, AMountSeenByAGlanceIsKeptForTheWatchesItDidNotAsk) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(3);
    PathWatch folder(folder_.string(), PathWatch::Watch::Entries);
    PathWatch file(file_.string(), PathWatch::Watch::Object);
    (void)folder.Mark();
    (void)file.Mark();
    const uint64_t quiet = file.Mark();
    if (::mount("tmpfs", folder_.parent_path().c_str(), "tmpfs", 0, nullptr) != 0) _exit(5);
    {
      const PathWatch::Glance glance;
      (void)folder.Mark();
    }
    _exit(file.Mark() != quiet ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the mount went unseen; 3-5: set-up";
}

}  // namespace
