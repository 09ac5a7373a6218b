#include "platform/process/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace platform::process {

Result<InstanceLock> InstanceLock::Take(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    Error e = Error::fromErrno("open", folder, err);
    return fail(e.text(), err == ENOENT ? kLockFolderMissing : 0);
  }
  InstanceLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    Error e = Error::fromErrno("flock", folder, err);
    return fail(e.text(), err == EWOULDBLOCK ? kLockHeldElsewhere : 0);
  }
  return lock;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform::process
