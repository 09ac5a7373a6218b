#include "platform/files/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace platform::files {

Result<FolderWatch> FolderWatch::Open(const std::string& folder) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail("inotify: " + Error::errnoText(errno));
  // A file being created is not news until its writer closes it (a new file read at its creation
  // is empty); one renamed in is whole at once.
  constexpr uint32_t kChanges =
      IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
  if (::inotify_add_watch(fd, folder.c_str(), kChanges | IN_ONLYDIR) < 0) {
    const int err = errno;
    ::close(fd);
    return fail("watch " + folder + ": " + Error::errnoText(err));
  }
  return FolderWatch(fd);
}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void FolderWatch::Drain() const {
  alignas(inotify_event) char buf[4096];
  while (::read(fd_, buf, sizeof buf) > 0) {
  }
}

}  // namespace platform::files
