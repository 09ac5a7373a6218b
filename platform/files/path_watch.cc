#include "platform/files/path_watch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace platform::files {
namespace {

// A folder on the way: its entry of the path's next name made, moved or removed, or the folder
// itself going.
constexpr uint32_t kOnTheWay = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF |
                               IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// The path's end going away, or (IN_ATTRIB) its link count changing.
constexpr uint32_t kEnd = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
constexpr uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// Local disk and memory file systems: every change to them passes through this kernel, and so
// through the watch.
bool EveryChangeSeenHere(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  switch (fs.f_type) {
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

PathWatch::PathWatch(std::string path, Watch what)
    : path_(std::move(path)),
      what_(what),
      queue_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      mounts_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}

PathWatch::~PathWatch() {
  if (queue_ >= 0) ::close(queue_);
  if (mounts_ >= 0) ::close(mounts_);
}

uint64_t PathWatch::Mark() {
  std::lock_guard lock(mu_);
  observe();
  return epoch_;
}

void PathWatch::observe() {
  if (queue_ < 0 || mounts_ < 0 || untrusted_) {
    ++epoch_;
    return;
  }
  if (!set_) {
    setUp();
    ++epoch_;
    return;
  }
  pollfd ready[2] = {{queue_, POLLIN, 0}, {mounts_, POLLPRI, 0}};
  const int n = ::poll(ready, 2, 0);
  if (n == 0) return;
  // The mount table reports each change once, to the poll that sees it.
  bool changed = n < 0 || (ready[1].revents & (POLLPRI | POLLERR)) != 0;
  if ((ready[0].revents & POLLIN) != 0 && drain()) changed = true;
  if (!changed) return;
  tearDown();
  setUp();
  ++epoch_;
}

bool PathWatch::drain() {
  bool changed = false;
  alignas(inotify_event) char events[4096];
  for (;;) {
    const ssize_t n = ::read(queue_, events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return changed || (n < 0 && errno != EAGAIN);
    for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      at += ssize_t(sizeof(inotify_event) + e->len);
      if ((e->mask & IN_Q_OVERFLOW) != 0) {
        changed = true;
        continue;
      }
      // Watches already given up still report their end; other entries of folders on the way
      // do not matter.
      const std::string_view name = e->len > 0 ? std::string_view(e->name) : std::string_view();
      for (const Node& node : nodes_) {
        if (node.wd != e->wd) continue;
        if ((e->mask & kGone) != 0) changed = true;
        if (!node.entry.empty()) {
          if (name == node.entry) changed = true;
        } else if (name.empty() ? (e->mask & IN_ATTRIB) != 0
                                : what_ == Watch::Entries && (e->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
          changed = true;
        }
      }
    }
  }
}

// Watches each folder from the root down, before looking up its next entry: whatever happens to
// that entry from then on is in the queue, so a path changing while this runs is found by the
// next question.
void PathWatch::setUp() {
  if (path_.empty() || path_[0] != '/') {
    untrusted_ = true;
    return;
  }
  std::string at = "/";
  std::string_view rest(path_);
  for (;;) {
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const size_t end = std::min(rest.find('/'), rest.size());
    const std::string_view entry = rest.substr(0, end);
    rest.remove_prefix(end);
    if (entry == "." || entry == "..") {
      untrusted_ = true;
      return tearDown();
    }
    // Missing: looked for again at the next question.
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return tearDown();
    if (S_ISLNK(st.st_mode) || !EveryChangeSeenHere(at)) {
      untrusted_ = true;
      return tearDown();
    }
    const bool last = entry.empty();
    uint32_t mask = last ? kEnd : kOnTheWay;
    if (last && what_ == Watch::Entries) mask |= IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;
    const int wd = ::inotify_add_watch(queue_, at.c_str(), mask);
    if (wd < 0) {
      // Gone meanwhile: looked for again. Out of watches or refused: not again at every question.
      if (errno != ENOENT && errno != ENOTDIR) untrusted_ = true;
      return tearDown();
    }
    nodes_.push_back({wd, std::string(entry)});
    if (last) break;
    if (!at.ends_with('/')) at += '/';
    at += entry;
    // A trailing slash names the same folder.
    while (rest.starts_with('/')) rest.remove_prefix(1);
  }
  set_ = true;
}

void PathWatch::tearDown() {
  for (const Node& node : nodes_) ::inotify_rm_watch(queue_, node.wd);
  nodes_.clear();
  set_ = false;
}

}  // namespace platform::files
