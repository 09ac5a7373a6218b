#include "platform/files/folder_watch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

namespace platform::files {
namespace {

// Entries arriving (IN_CREATE, IN_MOVED_TO) and the folder itself going away or changing; removals
// add nothing, so they need no event.
constexpr uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Local disk and memory file systems: every entry added to them passes through this kernel, and
// so through the watch.
bool EveryChangeSeenHere(long type) {
  switch (type) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

FolderWatch::FolderWatch(std::string path)
    : path_(std::move(path)), queue_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FolderWatch::~FolderWatch() {
  if (queue_ >= 0) ::close(queue_);
}

uint64_t FolderWatch::Mark() {
  std::lock_guard lock(mu_);
  observe();
  return epoch_;
}

void FolderWatch::observe() {
  if (queue_ < 0 || untrusted_) {
    ++epoch_;
    return;
  }
  bool changed = wd_ < 0;
  // Any event counts: entries arriving, the folder going, the queue overflowing. Whatever the
  // watch reports after the folder went (IN_IGNORED) means it must be set up again.
  alignas(inotify_event) char events[4096];
  for (;;) {
    const ssize_t n = ::read(queue_, events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN) changed = true;
      break;
    }
    changed = true;
    for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      if ((e->mask & IN_IGNORED) != 0 && e->wd == wd_) wd_ = -1;
      at += ssize_t(sizeof(inotify_event) + e->len);
    }
  }
  // Whatever is at the path now must be the folder watched: a replaced folder, a mount over the
  // path or a renamed parent sends no event to the old folder's watch.
  struct stat st {};
  if (wd_ >= 0 && (::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_)) {
    changed = true;
    unwatch();
  }
  if (wd_ < 0) watchPath();
  if (changed) ++epoch_;
}

void FolderWatch::watchPath() {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat before {};
  struct statfs fs {};
  const bool ok = ::fstat(fd, &before) == 0 && ::fstatfs(fd, &fs) == 0;
  ::close(fd);
  if (!ok) return;
  if (!EveryChangeSeenHere(long(fs.f_type))) {
    untrusted_ = true;
    return;
  }
  const int wd = ::inotify_add_watch(queue_, path_.c_str(), kEvents);
  if (wd < 0) return;
  // The folder opened must be the one watched; if the path changed in between, the next question
  // tries again.
  struct stat after {};
  if (::stat(path_.c_str(), &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    ::inotify_rm_watch(queue_, wd);
    return;
  }
  wd_ = wd;
  dev_ = after.st_dev;
  ino_ = after.st_ino;
}

void FolderWatch::unwatch() {
  if (wd_ >= 0) ::inotify_rm_watch(queue_, wd_);
  wd_ = -1;
}

}  // namespace platform::files
