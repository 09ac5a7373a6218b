/*
 * Checks when the number returned by Mark changes: after something arrives in the watched folder
 * or the path comes to lead to another folder, and not after entries are read or removed. The
 * tests on a folder that exists discard one Mark, take the next as the baseline, act on the file
 * system and compare a later Mark with it. Two further tests ask for the opposite of quiet: where
 * changes cannot be known, two Marks in a row must differ.
 */
#include "platform/files/folder_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using platform::files::FolderWatch;

namespace {

// On tmpfs, whose every change the kernel sees.
class FolderWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/dev/shm/folder_watch_test.XXXXXX";
    // mkdtemp writes the chosen suffix into its argument, so tmpl must be a writable array and not
    // a pointer to a literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    folder_ = root_ / "parent" / "spool";
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(root_); }
  static void Touch(const fs::path& p) { std::ofstream(p) << "{}"; }
  fs::path root_, folder_;
};

TEST_F(FolderWatchTest, EveryWayAnEntryCanArriveMovesTheMark) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& folder)> arrive;
  };
  // Helper files such as out and beside are made in the root, outside the watched folder, so only
  // the link or rename itself can move the mark.
  const Case cases[] = {
      {"file written", [](auto&, auto& f) { Touch(f / "a.json"); }},
      {"folder made", [](auto&, auto& f) { fs::create_directory(f / "sub"); }},
      {"link made", [](auto&, auto& f) { fs::create_symlink("/etc/hostname", f / "l"); }},
      {"hard link from outside", [](auto& r, auto& f) { Touch(r / "out"); fs::create_hard_link(r / "out", f / "h"); }},
      {"renamed in from beside", [](auto& r, auto& f) { Touch(r / "beside"); fs::rename(r / "beside", f / "b.json"); }},
      {"folder replaced", [](auto& r, auto& f) {
         fs::rename(f, r / "old");
         fs::create_directory(f);
       }},
      {"folder removed and made again", [](auto&, auto& f) {
         fs::remove(f);
         fs::create_directory(f);
       }},
      {"parent renamed and a new folder made at the path", [](auto& r, auto& f) {
         fs::rename(f.parent_path(), r / "moved");
         fs::create_directories(f);
       }},
      {"folder replaced by a link to another", [](auto& r, auto& f) {
         fs::remove(f);
         fs::create_directory(r / "x");
         fs::create_directory_symlink(r / "x", f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases rename and delete the folder and its parent, so each starts from a rebuilt tree, and
    // the watch is made only after that.
    fs::remove_all(root_);
    fs::create_directories(folder_);
    FolderWatch watch(folder_.string());
    (void)watch.Mark();
    const uint64_t quiet = watch.Mark();
    EXPECT_EQ(watch.Mark(), quiet) << "nothing happened";
    c.arrive(root_, folder_);
    const uint64_t after = watch.Mark();
    EXPECT_NE(after, quiet);
    // Watching again where the path now leads: quiet once more, and still hears what comes.
    (void)watch.Mark();
    const uint64_t settled = watch.Mark();
    EXPECT_EQ(watch.Mark(), settled);
    Touch(folder_ / "next.json");
    EXPECT_NE(watch.Mark(), settled);
  }
}

TEST_F(FolderWatchTest, RemovingOrReadingEntriesLeavesTheMark) {
  Touch(folder_ / "a.json");
  FolderWatch watch(folder_.string());
  (void)watch.Mark();
  const uint64_t quiet = watch.Mark();
  // get reads a byte, so the file is truly read and not just opened.
  std::ifstream(folder_ / "a.json").get();
  fs::remove(folder_ / "a.json");
  for (const auto& e : fs::directory_iterator(folder_)) (void)e;
  EXPECT_EQ(watch.Mark(), quiet);
}

TEST_F(FolderWatchTest, AMissingFolderIsWatchedOnceItIsMade) {
  fs::remove(folder_);
  FolderWatch watch(folder_.string());
  const uint64_t first = watch.Mark();
  EXPECT_NE(watch.Mark(), first) << "nothing is known of a folder that is not there";
  fs::create_directory(folder_);
  (void)watch.Mark();
  const uint64_t quiet = watch.Mark();
  EXPECT_EQ(watch.Mark(), quiet);
  Touch(folder_ / "a.json");
  EXPECT_NE(watch.Mark(), quiet);
}

TEST_F(FolderWatchTest, AFolderOnAFileSystemOtherHostsWriteIsNeverTrusted) {
  // /proc stands in for a file system whose changes need not pass through this kernel.
  FolderWatch watch("/proc/self/");
  // Nothing happens between the two Marks, yet they must differ, so a caller that compares marks
  // can never conclude that this folder is unchanged.
  const uint64_t first = watch.Mark();
  EXPECT_NE(watch.Mark(), first);
}

}  // namespace
