#pragma once
// One process at a time: an advisory lock on a folder, taken without waiting and held until the
// process ends (the system drops it then, however the process ends). Nothing is written, so no
// lock file is ever left behind. Programs the process runs do not inherit it.

#include <sys/types.h>

#include <string>

#include "platform/error/error.h"
#include "platform/process/errors.h"

namespace platform::process {

class InstanceLock {
 public:
  // Fails with kind Errc::LockHeldElsewhere while another process holds the lock, Errc::LockFolderMissing
  // when the folder does not exist, and the system's error otherwise.
  [[nodiscard]] static Result<InstanceLock> Take(const std::string& folder);

  // The process holding the lock on folder, as the system's lock table shows it to this process:
  // 0 when no holder is listed, or the holder lives where this process cannot see it (another
  // PID namespace).
  [[nodiscard]] static pid_t Holder(const std::string& folder);

  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform::process
