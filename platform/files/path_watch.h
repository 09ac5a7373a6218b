#pragma once
// Whether what a path names may have changed since a moment, for much less than looking: one
// poll of the kernel's change queues (inotify for every folder on the path and the object at
// its end, the mount table for mounts) instead of a stat or a listing each time.
//
// Only what this machine's kernel sees is trusted. Where another host or a lower layer can
// change a folder without an event (network, FUSE and overlay file systems), where the path
// runs through a link, or where a queue cannot be had, every question answers "may have changed".

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace platform::files {

class PathWatch {
 public:
  enum class Watch {
    Object,   // the file or folder at the path being replaced, moved, removed or mounted over
    Entries,  // that, and entries arriving in the folder at the path (created, moved or linked in)
  };

  // An absolute path. A path missing now is looked for again at each question.
  PathWatch(std::string path, Watch what);
  ~PathWatch();
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  // A count of the changes seen. Two equal marks mean nothing watched changed between them. Take
  // one before looking at what the path names.
  [[nodiscard]] uint64_t Mark();

 private:
  struct Node {
    int wd;
    std::string entry;  // the folder's entry the path goes on through; empty for the path's end
  };
  // All called with mu_ held.
  void observe();
  [[nodiscard]] bool drain();
  void setUp();
  void tearDown();

  const std::string path_;
  const Watch what_;
  std::mutex mu_;
  const int queue_;        // none when the kernel would not give one
  const int mounts_;       // the mount table, which polls as changed when anything is mounted
  std::vector<Node> nodes_;  // guarded by mu_: from the root folder to the path's end, once set up
  bool set_ = false;        // guarded by mu_
  bool untrusted_ = false;  // guarded by mu_: for good, the path cannot be watched
  uint64_t epoch_ = 1;      // guarded by mu_
};

}  // namespace platform::files
