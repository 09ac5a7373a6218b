#pragma once
// Whether a folder may have gained entries since a moment, for much less than listing it: a read
// of a kernel change queue (inotify) and a stat of its path. A caller that found the folder empty
// can then skip the next listing until something may have arrived.
//
// Only what this machine's kernel sees is trusted: on file systems where another host or a lower
// layer can add entries without an event (network, FUSE, overlay), and wherever the watch cannot
// be had, every question answers "may have changed".

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace platform::files {

class FolderWatch {
 public:
  // Watches the folder at path, as found there when first asked (a missing folder is looked for
  // again at each question).
  explicit FolderWatch(std::string path);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // A count of the changes seen. Two equal marks mean nothing may have been added to the folder at
  // the path between them: no entry created or moved in, and the same folder still at the path
  // (not replaced, not mounted over, no parent renamed). Take one before listing the folder.
  [[nodiscard]] uint64_t Mark();

 private:
  // Drains what the kernel queued and checks the folder at the path; moves epoch_ on anything
  // that may have added an entry. Called with mu_ held.
  void observe();
  void watchPath();
  void unwatch();

  const std::string path_;
  std::mutex mu_;
  int queue_ = -1;         // guarded by mu_; none when the kernel would not give one
  int wd_ = -1;            // guarded by mu_: the watch, or none
  dev_t dev_ = 0;          // guarded by mu_: the watched folder
  ino_t ino_ = 0;          // guarded by mu_
  bool untrusted_ = false;  // guarded by mu_: the folder was found on a file system not trusted
  uint64_t epoch_ = 1;     // guarded by mu_
};

}  // namespace platform::files
