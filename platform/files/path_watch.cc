#include "platform/files/path_watch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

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

// Every watch, for a glance's poll; held across the poll, so none goes meanwhile. Taken before
// any watch's own lock.
std::mutex& everyMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<PathWatch*>& every() {  // guarded by everyMu()
  static auto* all = new std::vector<PathWatch*>;
  return *all;
}

thread_local bool tl_glancing = false;  // a glance lives on this thread
thread_local bool tl_polled = false;    // and its poll has been made

}  // namespace

PathWatch::PathWatch(std::string path, Watch what)
    : path_(std::move(path)),
      what_(what),
      queue_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      mounts_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {
  std::lock_guard lock(everyMu());
  every().push_back(this);
}

PathWatch::~PathWatch() {
  {
    std::lock_guard lock(everyMu());
    std::erase(every(), this);
  }
  if (queue_ >= 0) ::close(queue_);
  if (mounts_ >= 0) ::close(mounts_);
}

PathWatch::Glance::Glance() : outer_(!tl_glancing) {
  if (outer_) tl_glancing = true;
}

PathWatch::Glance::~Glance() {
  if (outer_) tl_glancing = tl_polled = false;
}

uint64_t PathWatch::Mark() {
  const bool polled = tl_glancing;
  if (polled && !tl_polled) {
    pollEvery();
    tl_polled = true;
  }
  std::lock_guard lock(mu_);
  observe(polled);
  return epoch_;
}

void PathWatch::pollEvery() {
  thread_local std::vector<pollfd> ready;
  std::lock_guard lock(everyMu());
  ready.clear();
  for (const PathWatch* w : every()) {
    if (w->queue_ < 0 || w->mounts_ < 0) continue;
    ready.push_back({w->queue_, POLLIN, 0});
    ready.push_back({w->mounts_, POLLPRI, 0});
  }
  const int n = ::poll(ready.data(), ready.size(), 0);
  if (n == 0) return;
  size_t at = 0;
  for (PathWatch* w : every()) {
    if (w->queue_ < 0 || w->mounts_ < 0) continue;
    const short queue = ready[at].revents;
    const short mounts = ready[at + 1].revents;
    at += 2;
    if (n > 0 && queue == 0 && mounts == 0) continue;
    std::lock_guard held(w->mu_);
    if (n < 0 || (mounts & (POLLPRI | POLLERR)) != 0) w->heard_mounts_ = true;
    if ((queue & POLLIN) != 0) w->heard_queue_ = true;
  }
}

void PathWatch::observe(bool polled) {
  if (queue_ < 0 || mounts_ < 0 || untrusted_) {
    ++epoch_;
    return;
  }
  if (!set_) {
    // Events still queued are read at the next question: at worst a change too many.
    heard_queue_ = heard_mounts_ = false;
    setUp();
    ++epoch_;
    return;
  }
  if (!polled) {
    pollfd ready[2] = {{queue_, POLLIN, 0}, {mounts_, POLLPRI, 0}};
    const int n = ::poll(ready, 2, 0);
    if (n < 0 || (ready[1].revents & (POLLPRI | POLLERR)) != 0) heard_mounts_ = true;
    if (n > 0 && (ready[0].revents & POLLIN) != 0) heard_queue_ = true;
  }
  bool changed = std::exchange(heard_mounts_, false);
  if (std::exchange(heard_queue_, false) && drain()) changed = true;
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
