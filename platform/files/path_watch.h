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

  // While one lives, the questions asked on its thread share one poll: the first polls the queues
  // of every watch at once, and marks taken under it tell of changes up to that poll. A request
  // that asks about several paths then makes one system call rather than one per path.
  class Glance {
   public:
    Glance();
    ~Glance();
    Glance(const Glance&) = delete;
    Glance& operator=(const Glance&) = delete;

   private:
    bool outer_;
  };

 private:
  struct Node {
    int wd;
    std::string entry;  // the folder's entry the path goes on through; empty for the path's end
  };
  // Polls the queues of every watch, for the glance on this thread.
  static void pollEvery();
  // All called with mu_ held. polled: the glance's poll has looked at this watch's queues.
  void observe(bool polled);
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
  // guarded by mu_: what a poll found and no question has taken yet. The mount table reports a
  // change only to the poll that sees it, so one the glance's poll saw is kept here for the
  // next question about this path, whichever thread asks it.
  bool heard_queue_ = false;
  bool heard_mounts_ = false;
};

}  // namespace platform::files
