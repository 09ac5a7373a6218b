#pragma once
// Claims: before a collection hands over a spool file it moves it into a folder of its own in the
// claim place, a folder beside the spool on the same mount that producers never name. So no other
// collection takes the file, a producer reusing the name meanwhile loses nothing, and the file is
// removed only once the caller has the reply, by emptying that folder. What a stopped agent left
// claimed goes first in the next collection.

#include <sys/types.h>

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
// process's user, on the spool's own mount and writable. With create, an absent one is made
// (0700) and a wider mode narrowed; without, nothing changes and an absent one is fine (the agent
// makes it).
[[nodiscard]] platform::Status CheckClaimPlace(const std::string& claim_dir, const std::string& spool_dir,
                                               bool create);

// A folder of claims that one collection owns until it is handed back.
struct ClaimFolder {
  std::string name;  // in the claim place
  platform::files::Dir dir;
};

// The claim place of one spool folder, kept for the agent's lifetime; any thread may use it. One
// agent per spool (the instance lock), so every claim folder in it is this process's: those of
// running collections, and those handed back or left by a stopped agent, which wait here.
class ClaimPlace {
 public:
  ClaimPlace(std::string claim_dir, std::string spool_dir);
  ClaimPlace(const ClaimPlace&) = delete;
  ClaimPlace& operator=(const ClaimPlace&) = delete;

  [[nodiscard]] const std::string& path() const { return claim_dir_; }

  // Whether a call must look at the place even with nothing in the spool: claim folders wait, or
  // a stopped agent's may.
  [[nodiscard]] bool Waiting();

  struct Start {
    std::optional<platform::files::Dir> root;  // the place, when it can be opened
    bool claims = false;                      // new claims can be made there
    std::optional<platform::Error> passing;   // a passing shortage kept it from being looked at
    std::vector<ClaimFolder> leftovers;       // waiting claim folders, now the collection's own
  };
  // A collection with files to take begins: the place is looked at anew, so a mount made since
  // the last call is seen.
  [[nodiscard]] Start Begin(const platform::files::Dir& spool);
  // An empty claim folder for one collection: one an earlier collection emptied, or a new one.
  [[nodiscard]] platform::Result<ClaimFolder> MakeOwn(const platform::files::Dir& root);
  // A finished collection's folder: kept for reuse or removed when empty, else kept for the next
  // collection, which delivers what it holds first. root: the place, when open.
  void HandBack(ClaimFolder folder, const platform::files::Dir* root);

  // The place's state as collections find it, said in the log when it changes: claims fail for
  // the place (collections go on without them), or work again.
  void Unusable(const std::string& why);
  void Usable();
  // The reply's spool file could take no more (said once, until a reply fits again).
  void Full(const std::string& why);
  void NotFull();

  // Without claims, a file one collection is sending is held here by its device and inode, so
  // that no other collection takes it meanwhile. False when another collection holds it.
  [[nodiscard]] bool Hold(const platform::files::FileVersion& v);
  void Release(const platform::files::FileVersion& v);

 private:
  const std::string claim_dir_;  // with its final slash
  const std::string spool_dir_;
  std::mutex mu_;
  bool told_unusable_ = false;        // guarded by mu_: the log has said so
  bool told_full_ = false;            // guarded by mu_
  bool adopted_ = false;              // guarded by mu_: a stopped agent's folders were taken in
  std::vector<ClaimFolder> waiting_;  // guarded by mu_
  std::vector<ClaimFolder> spare_;    // guarded by mu_: empty, for the next collections
  uint64_t next_ = 0;                 // guarded by mu_
  std::set<std::pair<dev_t, ino_t>> held_;  // guarded by mu_
};

}  // namespace telemetry::agent
