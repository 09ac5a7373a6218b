#pragma once
// A descriptor that turns readable when an entry of a folder is written and closed, renamed,
// removed, or given another owner or mode: what a daemon waits on to follow a configuration file
// without looking at it now and then.

#include <string>

#include "platform/error/error.h"

namespace platform::files {

class FolderWatch {
 public:
  [[nodiscard]] static Result<FolderWatch> Open(const std::string& folder);
  FolderWatch(FolderWatch&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FolderWatch& operator=(FolderWatch&&) = delete;
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch();

  [[nodiscard]] int fd() const { return fd_; }  // non-blocking
  // Takes what is pending, so that the descriptor is quiet until the next change.
  void Drain() const;

 private:
  explicit FolderWatch(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform::files
