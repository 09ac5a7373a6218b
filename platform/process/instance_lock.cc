/*
 * Locks a folder through flock on a descriptor of the folder itself, which the InstanceLock then
 * owns. Holder needs no lock object: it matches the folder's device and inode against the system's
 * table.
 */
#include "platform/process/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace platform::process {

Result<InstanceLock> InstanceLock::Take(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since later calls may overwrite errno.
    int err = errno;
    Error e = Error::fromErrno("open", folder, err);
    return fail(e.text(), err == ENOENT ? Errc::LockFolderMissing : ErrorKind());
  }
  // Owns fd from here, so the failing return below closes it too.
  InstanceLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    Error e = Error::fromErrno("flock", folder, err);
    return fail(e.text(), err == EWOULDBLOCK ? Errc::LockHeldElsewhere : ErrorKind());
  }
  return lock;
}

pid_t InstanceLock::Holder(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return 0;
  // Lines such as "3: FLOCK  ADVISORY  WRITE 1234 00:2f:8812 0 EOF"; waiters have "->" after the number.
  char file[64];
  // Builds the table's form: device numbers in hex, inode in decimal, as in 00:2f:8812.
  std::snprintf(file, sizeof file, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream in(line);
    std::string id, kind, advisory, access, where;
    long pid = 0;
    // On a waiter's line "->" shifts the fields by one, so pid meets "WRITE", fails to parse and
    // the line is skipped.
    if (!(in >> id >> kind >> advisory >> access >> pid >> where)) continue;
    if (kind == "FLOCK" && access == "WRITE" && where == file) return static_cast<pid_t>(pid);
  }
  return 0;
}

InstanceLock::~InstanceLock() {
  // A moved-from lock holds -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform::process
