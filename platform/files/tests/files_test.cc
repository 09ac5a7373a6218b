/*
 * Runs the file layer's calls against a real file system and checks results, error texts and error
 * kinds, and what is left on disk. Apart from the one test of buffer reservation, each test works
 * in a fresh temporary folder of its own, which is deleted with whatever it holds when the test
 * ends. Checks that need dropped privileges, a private mount namespace, a system call filter or a
 * file size limit fork a child, because such changes cannot be undone or would disturb later
 * tests. A child reports by its exit code or by the signal that ended it, and the parent makes the
 * assertions.
 */
#include "platform/files/files.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <functional>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace platform::files;

namespace {

// The suites below are aliases of this class, so they share its set-up and helpers while each test
// still gets its own object and folder.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/files_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes symbolic links without following them, so a test may link to anything.
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Truncates an existing file in place, so its inode and mode stay. The stream is a temporary and
  // closes at the end of the statement, so the bytes can be read by the next one.
  void write(const std::string& name, const std::string& data) const {
    std::ofstream(path(name), std::ios::binary) << data;
  }
  std::string dir_;
};

using ReadFileTest = TempDir;

TEST_F(ReadFileTest, ErrorsNameOperationPathAndLowerCaseReason) {
  auto missing = ReadFile(path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + path("nope") + ": no such file or directory");

  // Opening a folder for reading succeeds and only the read fails, so the operation named here is
  // "read" where the missing file gave "open".
  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "read " + dir_ + ": is a directory");
}

TEST_F(ReadFileTest, ReadsBinaryContentWhole) {
  // The length is given because the literal holds a NUL: without it the string would end after
  // "a". With the line below the file is 200005 bytes.
  std::string data("a\0b\r\n", 5);
  data += std::string(200000, 'x');
  write("f", data);
  auto got = ReadFile(path("f"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data);
}

using ReadRegularNoFollowTest = TempDir;

TEST_F(ReadRegularNoFollowTest, ReadsOnlyRegularFilesReachedWithoutLinks) {
  write("target.json", "{}");
  fs::create_symlink(path("target.json"), path("link.json"));
  // Nothing ever opens this FIFO for writing, so an ordinary blocking open for reading would hang
  // the test.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directory(path("sub"));

  ASSERT_TRUE(ReadRegularNoFollow(path("target.json")));
  // A missing file carries the default kind, so a caller can tell "nothing there" from "there, but
  // not a regular file".
  struct Case {
    const char* name;
    platform::ErrorKind kind;
  } cases[] = {{"link.json", Errc::NotRegular}, {"fifo", Errc::NotRegular}, {"sub", Errc::NotRegular}, {"missing", {}}};
  for (const auto& c : cases) {
    auto got = ReadRegularNoFollow(path(c.name));  // must not block on the FIFO
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name;
  }
}

TEST_F(ReadRegularNoFollowTest, UnreadableFileIsAnIoErrorNotAKindMismatch) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files regardless of mode";
  write("locked", "{}");
  ::chmod(path("locked").c_str(), 0);
  auto got = ReadRegularNoFollow(path("locked"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), platform::ErrorKind());
}

TEST_F(ReadRegularNoFollowTest, ReusedBufferHoldsExactlyEachFile) {
  // Large, then smaller, then empty, then large again: stale bytes of an earlier file must not show.
  const std::string big(300000, 'b');
  write("big", big);
  write("small", "{\"a\":1}");
  write("empty", "");
  std::string buf;
  for (const auto& [name, want] : {std::pair<std::string, std::string>{"big", big}, {"small", "{\"a\":1}"},
                                   {"empty", ""}, {"big", big}}) {
    ASSERT_TRUE(ReadRegularNoFollow(path(name), buf)) << name;
    EXPECT_EQ(buf, want) << name;
  }
  // A regular file whose size the kernel does not know in advance.
  ASSERT_TRUE(ReadRegularNoFollow("/proc/self/status", buf));
  // Files under /proc report a size of 0, so a reader that stopped at the reported size would
  // return nothing.
  EXPECT_NE(buf.find("VmRSS"), std::string::npos);

  // The buffer still holds the text of the previous read, so finding it empty shows that a failed
  // read clears it.
  ASSERT_FALSE(ReadRegularNoFollow(path("missing"), buf));
  EXPECT_TRUE(buf.empty());
}

TEST_F(ReadRegularNoFollowTest, SizeBoundRefusesLargerFilesWithoutReadingThem) {
  write("small", "0123456789");
  std::string buf;
  // The bound is inclusive: ten bytes pass a limit of 10 and are refused by a limit of 9.
  ASSERT_TRUE(ReadRegularNoFollow(path("small"), buf, 10));
  EXPECT_EQ(buf, "0123456789");
  auto over = ReadRegularNoFollow(path("small"), buf, 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), Errc::TooLarge);
  EXPECT_TRUE(buf.empty());
  // A sparse 100 GiB file: refused by its size, so this returns at once and allocates nothing.
  write("sparse", "");
  // Growing a file by truncate allocates no blocks, so the test needs no such disk space. The
  // limit on the next line is 1 GiB, a hundredth of the size.
  ASSERT_EQ(::truncate(path("sparse").c_str(), off_t{100} << 30), 0);
  auto sparse = ReadRegularNoFollow(path("sparse"), buf, size_t{1} << 30);
  ASSERT_FALSE(sparse);
  EXPECT_EQ(sparse.error().kind(), Errc::TooLarge);
  // Until now the buffer has held ten bytes at most, so a capacity under 1 MiB shows that room was
  // reserved neither for the file's size nor for the limit.
  EXPECT_LT(buf.capacity(), size_t{1} << 20);
}

using StateOfTest = TempDir;

// A watcher compares versions on every use: a rewrite of the same size within the same second,
// a replacement by rename and a change of mode must each show.
TEST_F(StateOfTest, TellsEveryKindOfChangeAndAbsenceIsNoError) {
  const std::string f = path("f");
  auto none = StateOf(f);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->exists);
  auto under_file = StateOf(f + "/x");
  ASSERT_TRUE(under_file);
  write("f", "aaaa");
  auto first = StateOf(f);
  ASSERT_TRUE(first && first->exists);
  EXPECT_EQ(*StateOf(f), *first);
  // Four bytes again, written in place: size, inode and mode are unchanged, so the difference must
  // come from something else in the state.
  write("f", "bbbb");
  auto rewritten = StateOf(f);
  EXPECT_NE(*rewritten, *first);
  // Made while f still exists, so the two inode numbers must differ; removing f first could let
  // its number be used again.
  write("f.new", "bbbb");
  ASSERT_EQ(::rename((f + ".new").c_str(), f.c_str()), 0);
  auto renamed = StateOf(f);
  EXPECT_NE(renamed->inode, rewritten->inode);
  // A change of mode touches neither the content, the size nor the inode.
  ASSERT_EQ(::chmod(f.c_str(), 0666), 0);
  auto chmodded = StateOf(f);
  EXPECT_NE(*chmodded, *renamed);
  EXPECT_EQ(chmodded->mode & 0777, 0666u);
}

using DirTest = TempDir;

TEST_F(DirTest, MoveNeverReplacesAndMovesLinksThemselves) {
  fs::create_directory(path("to"));
  write("a", "first");
  write("to/b", "second");
  write("b", "third");
  fs::create_symlink(path("a"), path("link"));
  auto from = Dir::Open(dir_);
  auto to = Dir::Open(path("to"));
  ASSERT_TRUE(from && to);
  struct Case {
    const char* name;
    bool moved;
    platform::ErrorKind kind;
  } cases[] = {{"b", false, Errc::Exists}, {"gone", false, Errc::NotFound}, {"a", true, {}}, {"link", true, {}}};
  // The order matters: by the time "link" is moved its target "a" has left the folder, so the link
  // dangles, and a move that followed it would fail. "b" exists on both sides and must be refused.
  for (const auto& c : cases) {
    auto st = from->MoveNoReplace(c.name, *to);
    EXPECT_EQ(st.has_value(), c.moved) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().kind(), c.kind) << c.name;
    }
  }
  // "third" here would mean that the refused move had replaced the file after all.
  std::ifstream b(path("to/b"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(b), {}), "second");
  EXPECT_TRUE(fs::is_symlink(path("to/link")));
  // The link keeps its text, the old absolute path of "a", although nothing is there any more.
  EXPECT_EQ(fs::read_symlink(path("to/link")), path("a"));
  std::string buf;
  ASSERT_TRUE(to->ReadRegular("a", buf, 100));
  EXPECT_EQ(buf, "first");
  EXPECT_EQ(to->ReadRegular("link", buf, 100).error().kind(), Errc::NotRegular);
  ASSERT_TRUE(to->Remove("link"));
  EXPECT_TRUE(fs::exists(path("to/a")));  // the link went, not its target
}

// Where RENAME_NOREPLACE is refused, a link and an unlink move the file. When the unlink fails
// (here: a sticky folder, and a caller who owns neither it nor the file), the file must stay under
// its one name, never under both.
TEST_F(DirTest, LinkAndUnlinkFallbackNeverLeavesTwoNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the files away";
  fs::create_directory(path("sticky"));
  fs::create_directory(path("to"));
  write("sticky/mine", "1");
  write("sticky/theirs", "2");
  // With the sticky bit anyone may add entries, but only the owner of the file, the owner of the
  // folder or root may remove them.
  ASSERT_EQ(::chmod(path("sticky").c_str(), 01777), 0);
  // The child runs as 65534. It owns "mine", so link and unlink both work; "theirs" belongs to
  // 65533, so the link can be made but the unlink is refused.
  ASSERT_EQ(::chown(path("sticky/mine").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(path("sticky/theirs").c_str(), 65533, 65533), 0);
  // Where the kernel protects hard links, linking another user's file needs both read and write
  // access to it, hence 0666 and not 0644.
  ASSERT_EQ(::chmod(path("sticky/theirs").c_str(), 0666), 0);  // linkable by anyone
  ASSERT_EQ(::chown(path("to").c_str(), 65534, 65534), 0);
  // mkdtemp made the folder with mode 0700, which would shut out the child once it is no longer
  // root.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group ids.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    // Called after the fork, so the parent's memory, and with it the later tests, is not affected.
    RefuseRenameNoReplaceForTesting(true);
    auto from = Dir::Open(path("sticky"));
    auto to = Dir::Open(path("to"));
    if (!from || !to) ::_exit(11);
    if (!from->MoveNoReplace("mine", *to)) ::_exit(12);
    auto refused = from->MoveNoReplace("theirs", *to);
    ::_exit(refused ? 13 : 0);
  }
  // The exit code names the step that went wrong: 10 dropping root, 11 opening the folders, 12
  // moving "mine", 13 "theirs" moved although it should have been refused.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(path("sticky/mine")));
  EXPECT_TRUE(fs::exists(path("to/mine")));
  EXPECT_TRUE(fs::exists(path("sticky/theirs")));
  EXPECT_FALSE(fs::exists(path("to/theirs"))) << "the file was left under two names";
  // A count of 1 also rules out a second name in a place the checks above do not look at.
  EXPECT_EQ(fs::hard_link_count(path("sticky/theirs")), 1u);
}

TEST_F(DirTest, OperationsFollowTheFolderNotItsPath) {
  fs::create_directory(path("held"));
  write("held/x", "x");
  auto held = Dir::Open(path("held"));
  ASSERT_TRUE(held);
  // Someone moves the folder away and puts a link to elsewhere under its name.
  fs::rename(path("held"), path("moved"));
  fs::create_directory(path("elsewhere"));
  write("elsewhere/x", "not this");
  fs::create_directory_symlink(path("elsewhere"), path("held"));
  std::string buf;
  // The path now leads to "not this"; only the descriptor opened before the swap still reaches the
  // moved folder.
  ASSERT_TRUE(held->ReadRegular("x", buf, 100));
  EXPECT_EQ(buf, "x");
  ASSERT_TRUE(held->Remove("x"));
  EXPECT_TRUE(fs::exists(path("elsewhere/x")));
  EXPECT_TRUE(held->List()->empty());
}

// Listings share the folder's descriptor: each must start from the first entry, whether it is the
// first listing, a later one, one of several threads at once, or one after the Dir was moved.
TEST_F(DirTest, EveryListingSeesTheWholeFolder) {
  // Enough entries, with long names, that one read of the folder cannot hold them all.
  std::set<std::string> want;
  // The names are 41 to 43 bytes long, over 25000 bytes of names in all.
  for (int i = 0; i < 600; ++i) {
    const std::string name = std::string(40, 'n') + std::to_string(i);
    want.insert(name);
    write(name, "");
  }
  // A failed listing becomes a set with one name that no test file has, so it shows as a mismatch
  // and does not need a check of its own.
  auto names = [](const platform::Result<std::vector<DirEntry>>& entries) {
    std::set<std::string> got;
    if (!entries) return std::set<std::string>{"(failed)"};
    for (const auto& e : *entries) got.insert(e.name);
    return got;
  };
  auto dir = Dir::Open(dir_);
  ASSERT_TRUE(dir);
  EXPECT_EQ(names(dir->List()), want);
  EXPECT_EQ(names(dir->List()), want);
  write("late", "");
  want.insert("late");
  EXPECT_EQ(names(dir->List()), want);
  EXPECT_EQ(names(ListDir(dir_)), want);

  std::vector<int> partial(4);  // per thread: listings that missed or added an entry
  {
    // The threads join when this vector is destroyed, so the inner block ends only after all of
    // them are done and the counts can then be read without a race.
    std::vector<std::jthread> threads;
    for (int& p : partial) {
      // p is bound to this thread's own element, so no two threads write to the same counter.
      threads.emplace_back([&, &p = p] {
        // A mismatch adds 1. Four threads of 20 rounds make 80 listings over the one descriptor.
        for (int round = 0; round < 20; ++round) p += names(dir->List()) != want;
      });
    }
  }
  EXPECT_EQ(partial, std::vector<int>(4, 0));

  Dir moved = std::move(*dir);
  EXPECT_EQ(names(moved.List()), want);
}

// The streaming reader meets every entry once, in the listing's order, with what a listing
// inspects, across many reads of the folder; entries moved out of the folder while it reads are
// never met twice, and an emptied folder is seen to be empty.
TEST_F(DirTest, AStreamingReaderMeetsEachEntryOnceWhileEntriesLeave) {
  for (int i = 0; i < 3000; ++i) write(std::string(60, 'e') + std::to_string(i), std::to_string(i));
  ::mkdir((dir_ + "/sub").c_str(), 0700);
  ::mkdir((dir_ + "/out").c_str(), 0700);
  auto dir = Dir::Open(dir_);
  ASSERT_TRUE(dir);
  auto listed = dir->List();
  ASSERT_TRUE(listed);
  std::vector<std::string> want;
  for (const auto& e : *listed) want.push_back(e.name);
  auto out = Dir::Open(dir_ + "/out");
  ASSERT_TRUE(out);
  // The plain round must come first, because the moving round takes the files away. Both are held
  // to the order of the listing made before either.
  for (bool moving : {false, true}) {
    auto reader = dir->Entries();
    ASSERT_TRUE(reader);
    std::vector<std::string> met;
    for (;;) {
      // Two layers: the outer one holds an error or a value, and the value is empty once the
      // folder has been read to its end.
      auto next = reader->Next();
      ASSERT_TRUE(next) << next.error().text();
      if (!*next) break;
      const DirEntry& e = **next;
      if (!moving) {
        // Entries already met are counted by met, so its size is the index of the current one;
        // this relies on the reader keeping the listing's order.
        const auto& l = (*listed)[met.size()];
        EXPECT_EQ(e.type, l.type);
        EXPECT_EQ(e.version, l.version);
      }
      met.push_back(e.name);
      // "sub" and "out" are entries too and must stay; a folder cannot be moved into itself.
      if (moving && e.type == EntryType::Regular) {
        ASSERT_TRUE(dir->MoveNoReplace(e.name, *out));
      }
    }
    EXPECT_EQ(met, want) << (moving ? "moving" : "reading");
  }
  // Compared with a bool and not tested directly, because the result itself tests true whenever it
  // holds a value, even the value false.
  EXPECT_EQ(out->Empty(), false);
  auto sub = Dir::Open(dir_ + "/sub");
  EXPECT_EQ(sub->Empty(), true);
}

// A bind mount of a folder is another mount of the same file system (made in a private mount
// namespace of a child, so nothing on the host changes).
TEST_F(DirTest, ABindMountIsAnotherMount) {
  auto dir = Dir::Open(dir_);
  ::mkdir((dir_ + "/a").c_str(), 0700);
  ::mkdir((dir_ + "/b").c_str(), 0700);
  auto a = Dir::Open(dir_ + "/a");
  ASSERT_TRUE(a);
  // An ordinary subfolder lies on its parent's mount, so the ids agree.
  EXPECT_EQ(a->MountOf()->id, dir->MountOf()->id);
  EXPECT_FALSE(dir->MountOf()->read_only);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The new namespace starts with the host's sharing settings, so mounts made in it could still
    // spread back; making the whole tree private, recursively from the root, stops that.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(10);
    if (::mount((dir_ + "/a").c_str(), (dir_ + "/b").c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(11);
    auto bound = Dir::Open(dir_ + "/b");
    if (!bound) ::_exit(12);
    if (bound->MountOf()->id == a->MountOf()->id) ::_exit(13);
    // The device number is the same through both mounts, so it cannot tell them apart; the mount
    // id has to.
    if (bound->Self()->dev != a->Self()->dev) ::_exit(14);
    // A bind mount ignores the read-only flag when it is made, so a second call sets it on this
    // mount alone. The folder was opened before that, so MountOf must report the present state and
    // not the one at opening.
    if (::mount(nullptr, (dir_ + "/b").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) ::_exit(15);
    ::_exit(bound->MountOf()->read_only ? 0 : 16);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(DirTest, OnlyAnEmptyFolderIsRemoved) {
  fs::create_directory(path("empty"));
  fs::create_directory(path("full"));
  write("full/x", "x");
  // The link is made before its target, which is allowed; the next line gives it an empty folder
  // to point to, so following the link would find something removable.
  fs::create_directory_symlink(path("empty2"), path("link"));
  fs::create_directory(path("empty2"));
  write("file", "x");
  auto dir = Dir::Open(dir_);
  ASSERT_TRUE(dir);
  struct Case {
    const char* name;
    bool removed;
    platform::ErrorKind kind;
    bool kept;
  } cases[] = {{"empty", true, {}, false}, {"full", false, Errc::Exists, true}, {"link", false, {}, true},
               {"file", false, {}, true}, {"gone", false, {}, false}};
  // "full" is refused with kind Exists, while the link, the plain file and the missing name give
  // the default kind. "gone" is not kept simply because it was never there.
  for (const auto& c : cases) {
    auto st = dir->RemoveEmptyFolder(c.name);
    EXPECT_EQ(st.has_value(), c.removed) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().kind(), c.kind) << c.name;
    }
    // symlink_status looks at the link itself, so the row for "link" does not depend on its
    // target; the target is checked after the loop.
    EXPECT_EQ(fs::exists(fs::symlink_status(path(c.name))), c.kept) << c.name;
  }
  EXPECT_TRUE(fs::exists(path("full/x")));
  EXPECT_TRUE(fs::exists(path("empty2")));
  EXPECT_EQ(dir->RemoveEmptyFolder("full").error().text(), "remove " + path("full") + ": directory not empty");
}

TEST_F(DirTest, PrivateFolderIsCreatedNarrowedOrRefused) {
  auto parent = Dir::Open(dir_);
  ASSERT_TRUE(parent);
  ASSERT_TRUE(parent->OpenPrivate("p"));
  EXPECT_EQ(fs::status(path("p")).permissions(), fs::perms::owner_all);
  // Opens the folder to everyone, so that the second call has something to narrow from 0777 back
  // to 0700.
  fs::permissions(path("p"), fs::perms::all);
  auto again = parent->OpenPrivate("p");  // already there: kept, narrowed
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path(), path("p") + "/");
  EXPECT_EQ(fs::status(path("p")).permissions(), fs::perms::owner_all);
  write("file", "x");
  EXPECT_EQ(parent->OpenPrivate("file").error().kind(), Errc::Exists);
  // The link leads to a folder that would be accepted under its own name, so the refusal can only
  // be due to the link.
  fs::create_directory_symlink(path("p"), path("dirlink"));
  EXPECT_EQ(parent->OpenPrivate("dirlink").error().kind(), Errc::Exists);
  fs::create_directory(path("theirs"));
  (void)::chown(path("theirs").c_str(), 65534, 65534);  // possible as root only
  // Only root can give a folder away. For other users the chown fails, the folder stays their own
  // and there is nothing to refuse.
  if (::geteuid() == 0) {
    EXPECT_EQ(parent->OpenPrivate("theirs").error().kind(), Errc::Exists);
  }
}

TEST(ReserveBulk, KeepsContentAndRefusesImpossibleSizes) {
  std::string s = "keep";
  EXPECT_TRUE(ReserveBulk(s, 64 << 20));
  EXPECT_GE(s.capacity(), size_t(64) << 20);
  EXPECT_EQ(s, "keep");
  // std::string::reserve throws for a size past max_size; here the answer must be false, with the
  // content untouched.
  EXPECT_FALSE(ReserveBulk(s, s.max_size() + 1));
  EXPECT_EQ(s, "keep");
}

using ReplaceFileTest = TempDir;

TEST_F(ReplaceFileTest, NewFileGetsModeLessUmaskAndLeavesNoTemporary) {
  // The umask belongs to the whole process, so it is put back before the first assertion that
  // could leave the test. The expected mode is 0666 less 022, which is 0644.
  mode_t old = ::umask(022);
  auto st = ReplaceFile(path("conf.json"), "abc", 0666);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().text();
  struct stat sb {};
  ASSERT_EQ(::stat(path("conf.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  EXPECT_EQ(*ReadFile(path("conf.json")), "abc");
  // One entry means only conf.json is there and no temporary file stayed beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

// Runs body in a child process in which a umask call ends the process with SIGSYS; gives the
// child's wait status.
int runWithoutUmask(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Loads the system call number. If it is umask's, the jump skips nothing and reaches the kill;
    // otherwise it skips one instruction and reaches the allow.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_umask, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    // Without no_new_privs an unprivileged process may not install a filter. Exit code 3 keeps a
    // failed set-up apart from a body that returned false, which gives 1.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(3);
    }
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Setting the umask to read it loosens, for that moment, every file other threads create (a log
// file would be made world-writable). Writing a new or an existing file never touches it.
TEST_F(ReplaceFileTest, NeverChangesTheUmask) {
  // Proves that the filter works before anything is concluded from it. If it let the call through,
  // umask would return 0777 at most, the body would be false and the child would exit with 1 and
  // not by SIGSYS.
  const int probe = runWithoutUmask([] { return ::umask(022) == 0xFFFF; });
  ASSERT_TRUE(WIFSIGNALED(probe) && WTERMSIG(probe) == SIGSYS) << "the filter does not catch umask: " << probe;

  // Set in the parent, where the filter is not installed, and inherited by the child. 0666 less
  // 027 gives the 0640 expected below.
  mode_t old = ::umask(027);
  const int status = runWithoutUmask([this] {
    // The first call makes the file and the second replaces it, so both ways are run under the
    // filter.
    return ReplaceFile(path("new.json"), "a", 0666) && ReplaceFile(path("new.json"), "b", 0666);
  });
  ::umask(old);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat sb {};
  ASSERT_EQ(::stat(path("new.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);
  EXPECT_EQ(*ReadFile(path("new.json")), "b");
}

TEST_F(ReplaceFileTest, KeepsModeOfReplacedFile) {
  // Longer than the new content, so a tail of the old bytes would show if the file were merely
  // overwritten.
  write("conf.json", "old content that is longer");
  ::chmod(path("conf.json").c_str(), 0600);
  ASSERT_TRUE(ReplaceFile(path("conf.json"), "new"));
  struct stat sb {};
  ASSERT_EQ(::stat(path("conf.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(*ReadFile(path("conf.json")), "new");
}

TEST_F(ReplaceFileTest, MissingDirectoryFailsWithPathInError) {
  auto st = ReplaceFile(path("nodir/conf.json"), "x");
  ASSERT_FALSE(st);
  // The error names the file asked for, not the temporary name beside it.
  EXPECT_EQ(st.error().text(), "open " + path("nodir/conf.json") + ": no such file or directory");
}

// A writer killed between creating its temporary file and the rename leaves that file behind;
// the clean-up takes exactly such files and leaves the file itself and every other name alone.
TEST_F(ReplaceFileTest, LeftoverOfAKilledWriterIsRemovedAndNothingElse) {
  write("conf.json", "old");
  // Near misses of the name followed by ".tmp" and six letters or digits: no such ending, five
  // characters, seven, a dash among six, another file's name, a letter in front, and capitals.
  const std::vector<std::string> others = {"conf.json.bak",        "conf.json.tmpAb3dE",  "conf.json.tmpAb3dE9x",
                                           "conf.json.tmp-b3dE9",  "other.json.tmpAb3dE9", "xconf.json.tmpAb3dE9",
                                           "conf.json.TMPAb3dE9"};
  for (const auto& name : others) write(name, "keep " + name);
  // This folder and the link below have names that fit the pattern exactly, so only their type can
  // save them.
  fs::create_directory(path("conf.json.tmpDir123"));
  fs::create_symlink("conf.json.bak", path("conf.json.tmpLnk123"));

  // The file size limit kills the writer (SIGXFSZ) in the middle of writing its temporary file.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    // A limit of 1 MiB against 2 MiB of data, so the signal arrives with the file partly written.
    const rlimit limit{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)ReplaceFile(path("conf.json"), std::string(size_t{2} << 20, 'n'));
    // Reached only if the limit did not stop the writer; the parent then sees a normal exit and
    // fails the test.
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the writer was not killed mid-write";
  std::string leftover;
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::string name = e.path().filename();
    // is_regular_file follows links, and conf.json.tmpLnk123 leads to a regular file, so links
    // have to be ruled out separately.
    if (e.is_regular_file() && !e.is_symlink() && IsReplaceLeftover("conf.json", name)) leftover = path(name);
  }
  ASSERT_FALSE(leftover.empty()) << "the killed writer left no temporary file";
  ASSERT_TRUE(fs::exists(leftover));

  auto removed = RemoveReplaceLeftovers(path("conf.json"));
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, std::vector<std::string>{leftover});
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(*ReadFile(path("conf.json")), "old");
  for (const auto& name : others) EXPECT_EQ(*ReadFile(path(name)), "keep " + name) << name;
  EXPECT_TRUE(fs::is_directory(path("conf.json.tmpDir123")));
  EXPECT_TRUE(fs::is_symlink(path("conf.json.tmpLnk123")));
  // Finding nothing to remove is a success with an empty list; a folder that does not exist is an
  // error.
  EXPECT_TRUE(RemoveReplaceLeftovers(path("conf.json"))->empty());
  EXPECT_FALSE(RemoveReplaceLeftovers(path("nodir/conf.json")));
}

using ListDirTest = TempDir;

TEST_F(ListDirTest, ListsEveryKindWithoutFollowingLinks) {
  write(".hidden", "");
  write("plain", "");
  fs::create_directory(path("sub"));
  fs::create_directory_symlink(path("sub"), path("dirlink"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  auto got = ListDir(dir_);
  ASSERT_TRUE(got);
  std::set<std::pair<std::string, EntryType>> seen;
  // Gathered into a set because the order of the listing is not under test here. "." and ".."
  // would show as extra entries.
  for (auto& e : *got) seen.insert({e.name, e.type});
  std::set<std::pair<std::string, EntryType>> want = {{".hidden", EntryType::Regular},
                                                      {"plain", EntryType::Regular},
                                                      {"sub", EntryType::Directory},
                                                      {"dirlink", EntryType::Symlink},
                                                      {"fifo", EntryType::Other}};
  EXPECT_EQ(seen, want);
}

// A folder that can be read but not searched: its names come, their inspection fails. The
// listing is an error, never the entries gathered before it.
TEST_F(ListDirTest, AListingCutShortIsAnError) {
  write("a", "");
  write("b", "");
  // Read permission without search permission: the names can be read, but an lstat of any of them
  // is refused.
  ASSERT_EQ(::chmod(dir_.c_str(), 0444), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root reads and searches anything; a user without that power meets the fault.
    if (::geteuid() == 0) {
      if (::chown(dir_.c_str(), 65534, 65534) != 0) ::_exit(10);
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(11);
    }
    // The child expects the counter to rise by two, once for ListDir and once for List on the open
    // folder, so a listing that fails is counted as well.
    const uint64_t before = ListingsStarted();
    auto listed = ListDir(dir_);
    if (listed) ::_exit(12);
    // A result of 0 means the text begins with this, so the step named is the inspection of an
    // entry and not the opening of the folder.
    if (listed.error().text().find("lstat " + dir_) != 0) ::_exit(13);
    auto dir = Dir::Open(dir_);
    if (!dir || dir->List()) ::_exit(14);
    ::_exit(ListingsStarted() == before + 2 ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(dir_.c_str(), 0755);
  // The mode is back at 0755 by now, so a failure from here on still lets TearDown empty the
  // folder when the tests do not run as root.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ListDirTest, MissingDirectoryIsAnOpenError) {
  // The trailing slash is there on purpose: the error must repeat the path just as it was given.
  auto got = ListDir(path("gone/"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "open " + path("gone/") + ": no such file or directory");
}

TEST_F(ListDirTest, SortedNamesUseByteOrder) {
  for (auto n : {"b", "B", "a", ".z", "_"}) write(n, "");
  auto got = ListNamesSorted(dir_);
  ASSERT_TRUE(got);
  // By byte value "." comes before "B", then "_", then the small letters; a locale's order would
  // put "a" ahead of "B".
  EXPECT_EQ(*got, (std::vector<std::string>{".z", "B", "_", "a", "b"}));
}

using RemoveTest = TempDir;

TEST_F(RemoveTest, RemovesLinkNotTarget) {
  write("target", "x");
  fs::create_symlink(path("target"), path("link"));
  ASSERT_TRUE(Remove(path("link")));
  EXPECT_TRUE(fs::exists(path("target")));
  auto again = Remove(path("link"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "remove " + path("link") + ": no such file or directory");
}

using ForEachLineTest = TempDir;

TEST_F(ForEachLineTest, SplitsOnLineFeedsAndDropsOneCarriageReturn) {
  // "a\r\n" gives "a", the bare line feed gives an empty line, "b\r\r\n" loses only the last
  // carriage return, and "last\r" loses its own although no line feed follows.
  write("f", "a\r\n\nb\r\r\nlast\r");
  std::vector<std::string> lines;
  ASSERT_TRUE(ForEachLine(path("f"), 65535, [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  }));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b\r", "last"}));
}

TEST_F(ForEachLineTest, LineLimitCountsBytesBeforeTheLineFeed) {
  // With a limit of 65535, a line of just that length passes with or without a line feed, and one
  // byte more fails both ways, so the line feed itself is not counted.
  struct Case {
    size_t len;
    bool newline;
    bool ok;
  } cases[] = {{65535, true, true}, {65536, true, false}, {65535, false, true}, {65536, false, false}};
  for (const auto& c : cases) {
    write("f", "first\n" + std::string(c.len, 'x') + (c.newline ? "\n" : ""));
    size_t count = 0;
    auto st = ForEachLine(path("f"), 65535, [&](std::string_view) {
      ++count;
      return true;
    });
    EXPECT_EQ(st.has_value(), c.ok) << c.len << " " << c.newline;
    if (!c.ok) {
      EXPECT_EQ(st.error().text(), "bufio.Scanner: token too long");
      // The short first line was handed over before the failure, so a caller may already have
      // acted on earlier lines when the error comes back.
      EXPECT_EQ(count, 1u);
    }
  }
}

TEST_F(ForEachLineTest, StopsWhenAskedAndReportsMissingFile) {
  write("f", "1\n2\n3\n");
  int count = 0;
  // The callback returns true for the first line and false for the second. Stopping this way is a
  // success, and the third line is never delivered.
  ASSERT_TRUE(ForEachLine(path("f"), 10, [&](std::string_view) { return ++count < 2; }));
  EXPECT_EQ(count, 2);
  EXPECT_FALSE(ForEachLine(path("none"), 10, [](std::string_view) { return true; }));
}

}  // namespace
