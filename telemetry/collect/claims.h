#pragma once
// Claims: before a collection reads a spool file it moves it into a folder of its own in the
// claim place, a folder beside the spool on the same file system that producers never name. So
// no other collection takes the file, a producer reusing the name meanwhile loses nothing, and
// the file is removed only once the caller has the reply. What a stopped agent left claimed goes
// first in the next collection.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/files/files.h"

namespace telemetry::agent {

inline constexpr const char* kClaimDir = "/var/opt/ostrel/telemetry/claimed/";

// Whether claim_dir can hold claims for spool_dir: a real folder (no link), owned by this
// process's user, on the spool's file system. With create, an absent one is made (0700) and a
// wider mode narrowed; without, nothing changes and an absent one is fine (the agent makes it).
[[nodiscard]] platform::Status CheckClaimPlace(const std::string& claim_dir, const std::string& spool_dir,
                                               bool create);

// A folder of claims that one collection owns until it is handed back.
struct ClaimFolder {
  std::string name;  // in the claim place
  platform::files::Dir dir;
  // Entries in it, as its collection counts them (listed, moved in, removed, moved back);
  // unknown once a move into it found a name taken there. Only a folder known to be empty is
  // used again.
  size_t entries = 0;
  bool counted = true;
};

// The claim place of one spool folder, kept for the agent's lifetime; any thread may use it. One
// agent per spool (the instance lock), so every claim folder in it is this process's: those of
// running collections, and those handed back or left by a stopped agent, which wait here.
class ClaimPlace {
 public:
  ClaimPlace(std::string claim_dir, std::string spool_dir);
  ~ClaimPlace();
  ClaimPlace(const ClaimPlace&) = delete;
  ClaimPlace& operator=(const ClaimPlace&) = delete;

  [[nodiscard]] const std::string& path() const { return claim_dir_; }

  struct Start {
    bool usable = false;                // MakeOwn can be tried
    std::vector<ClaimFolder> leftovers;  // waiting claim folders, now the collection's own
  };
  // A collection begins. The place is checked at first use, and again on a call that has
  // spool files to claim while it was found unusable; an idle call costs only a lock.
  [[nodiscard]] Start Begin(bool spool_has_files);
  // An empty claim folder for one collection: one an earlier collection emptied, or a new one.
  // On failure the place counts as unusable (said once in the log) until a later check finds it
  // fit again.
  [[nodiscard]] std::optional<ClaimFolder> MakeOwn();
  // A finished collection's folder: kept for reuse or removed when empty, else kept for the next
  // collection, which delivers what it holds first.
  void HandBack(ClaimFolder folder);

  // Without claims, a file one collection is sending is held here by its device and inode, so
  // that no other collection takes it meanwhile. False when another collection holds it.
  [[nodiscard]] bool Hold(const platform::files::FileVersion& v);
  void Release(const platform::files::FileVersion& v);

 private:
  void checkLocked();  // mu_ held
  void unusableLocked(const std::string& why);

  const std::string claim_dir_;  // with its final slash
  const std::string spool_dir_;
  std::mutex mu_;
  bool checked_ = false;                   // guarded by mu_
  bool told_unusable_ = false;             // guarded by mu_: the log has said so
  bool adopted_ = false;                   // guarded by mu_: a stopped agent's folders were taken in
  std::optional<platform::files::Dir> root_;  // guarded by mu_: set while usable
  std::vector<ClaimFolder> waiting_;       // guarded by mu_
  std::vector<ClaimFolder> spare_;         // guarded by mu_: empty, for the next collections
  uint64_t next_ = 0;                      // guarded by mu_
  std::set<std::pair<dev_t, ino_t>> held_;  // guarded by mu_
};

}  // namespace telemetry::agent
