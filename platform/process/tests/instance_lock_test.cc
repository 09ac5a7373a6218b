#include "platform/process/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace {

using platform::process::InstanceLock;
using testsupport::TempDir;

// flock in a shell: 0 when it got the lock at once, 1 when it was held.
int LockedByOtherProcess(const std::string& folder) {
  int st = std::system(("flock -n -E 1 " + folder + " true").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(InstanceLock, SecondTakerIsRefusedUntilTheFirstLetsGo) {
  TempDir dir;
  {
    auto first = InstanceLock::Take(dir.path());
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(LockedByOtherProcess(dir.path()), 1);

    pid_t pid = fork();
    if (pid == 0) {
      auto second = InstanceLock::Take(dir.path());
      _exit(!second && second.error().is(platform::process::Errc::LockHeldElsewhere) ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a second process must be refused";
  }
  EXPECT_EQ(LockedByOtherProcess(dir.path()), 0) << "released with the object";
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing is written";
}

// A program run by the holder must not keep the lock once the holder has gone.
TEST(InstanceLock, ProgramsRunByTheHolderDoNotInheritIt) {
  TempDir dir;
  auto lock = InstanceLock::Take(dir.path());
  ASSERT_TRUE(lock);
  // The child sees the lock held by us, not by itself: it cannot take it either.
  EXPECT_EQ(LockedByOtherProcess(dir.path()), 1);
  int st = std::system(("ls -l /proc/self/fd/ | grep -c " + dir.path() + " >/dev/null").c_str());
  EXPECT_FALSE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the lock's descriptor leaked into a child";
}

// The refused process can name the one that holds the lock.
TEST(InstanceLock, HolderIsTheProcessThatTookIt) {
  TempDir dir;
  EXPECT_EQ(InstanceLock::Holder(dir.path()), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    auto lock = InstanceLock::Take(dir.path());
    char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(InstanceLock::Holder(dir.path()), holder);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(InstanceLock::Holder(dir.path()), 0);
}

TEST(InstanceLock, MissingFolderIsItsOwnKind) {
  TempDir dir;
  auto lock = InstanceLock::Take(dir / "absent");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), platform::process::Errc::LockFolderMissing);
  EXPECT_EQ(lock.error().text(), "open " + (dir / "absent") + ": no such file or directory");
}

}  // namespace
