#include "telemetry/collect/claims.h"

#include <unistd.h>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace telemetry::agent {
namespace files = platform::files;
namespace log = platform::log;

namespace {

// A folder that has held many files keeps its grown index, so moving files into it again costs
// far less than into a new folder, which grows and splits its index file by file.
constexpr size_t kSpareFolders = 2;

// "/a/b/claimed/" as its parent "/a/b/" and its name "claimed".
std::pair<std::string, std::string> splitPath(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"./", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// A move between two mounts fails even on one file system (a bind mount), so the mounts must be
// the same, and it must take writes.
platform::Status fitForClaims(const files::Dir& claim, const files::Dir& spool) {
  auto a = claim.MountOf();
  auto b = spool.MountOf();
  if (!a) return platform::fail(a.error());
  if (!b) return platform::fail(b.error());
  if (a->id != b->id) return platform::fail(claim.path() + ": on another mount than " + spool.path());
  if (a->read_only) return platform::fail(claim.path() + ": read-only file system");
  return {};
}

platform::Result<files::Dir> openPlace(const std::string& claim_dir) {
  const auto [parent_path, name] = splitPath(claim_dir);
  auto parent = files::Dir::Open(parent_path);
  if (!parent) return std::unexpected(parent.error());
  return parent->OpenPrivate(name);
}

}  // namespace

platform::Status CheckClaimPlace(const std::string& claim_dir, const std::string& spool_dir, bool create) {
  const auto [parent_path, name] = splitPath(claim_dir);
  auto parent = files::Dir::Open(parent_path);
  if (!parent) return platform::fail(parent.error());
  if (!create) {
    auto there = parent->Stat(name);
    if (!there && there.error().is(files::Errc::NotFound)) return {};
    if (!there) return platform::fail(there.error());
    if (there->type != files::EntryType::Directory) return platform::fail("open " + claim_dir + ": not a directory");
    if (there->owner != ::geteuid()) return platform::fail("open " + claim_dir + ": owned by another user");
  }
  auto claim = parent->OpenPrivate(name);
  if (!claim) return platform::fail(claim.error());
  auto spool = files::Dir::Open(spool_dir);
  if (!spool) return platform::fail(spool.error());
  return fitForClaims(*claim, *spool);
}

ClaimPlace::ClaimPlace(std::string claim_dir, std::string spool_dir)
    : claim_dir_(claim_dir.ends_with('/') ? claim_dir : claim_dir + "/"), spool_dir_(std::move(spool_dir)) {}

bool ClaimPlace::Waiting() {
  std::lock_guard lock(mu_);
  return !adopted_ || !waiting_.empty();
}

ClaimPlace::Start ClaimPlace::Begin(const files::Dir& spool) {
  Start start;
  auto root = openPlace(claim_dir_);
  if (!root && root.error().is(files::Errc::Passing)) {
    start.passing = root.error();
    return start;
  }
  if (!root) {
    Unusable(root.error().text());
  } else if (auto fit = fitForClaims(*root, spool); !fit) {
    Unusable(fit.error().text());
  } else {
    start.claims = true;
  }
  // Claims that cannot be removed once delivered would go out again on every call: they wait
  // until the place takes writes again, and are taken in only then.
  auto mount = root ? root->MountOf() : platform::Result<files::Mount>{};
  const bool writable = root && mount && !mount->read_only;
  std::lock_guard lock(mu_);
  if (writable && !adopted_) {
    // At first sight every folder in it was left by an agent that has stopped: none of this
    // one's exist yet. Later calls never adopt again, as running collections' folders are there.
    if (auto entries = root->Entries()) {
      while (auto e = entries->Next()) {
        if (!*e) break;
        if ((*e)->type != files::EntryType::Directory) continue;
        if (auto folder = root->OpenPrivate((*e)->name)) waiting_.push_back({(*e)->name, std::move(*folder)});
      }
      adopted_ = true;
    }
  }
  if (!root || writable) {
    start.leftovers = std::move(waiting_);
    waiting_.clear();
  }
  if (root) start.root = std::move(*root);
  return start;
}

platform::Result<ClaimFolder> ClaimPlace::MakeOwn(const files::Dir& root) {
  std::unique_lock lock(mu_);
  while (!spare_.empty()) {
    ClaimFolder folder = std::move(spare_.back());
    spare_.pop_back();
    // Still the place's folder of that name (not left behind by a mount), and still empty: a
    // removal after delivery empties it whole, so it must hold nothing else.
    auto there = root.Stat(folder.name);
    auto self = folder.dir.Self();
    if (!there || !self || !there->version.sameFile(*self)) continue;
    if (auto empty = folder.dir.Empty(); empty && *empty) return folder;
    waiting_.push_back(std::move(folder));
  }
  // Unique in this process; a name a stopped agent left is passed over.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = fmt::format("{}.{}", ::getpid(), ++next_);
    auto made = root.MakeFolder(name);
    if (made) return ClaimFolder{std::move(name), std::move(*made)};
    if (!made.error().is(files::Errc::Exists)) return std::unexpected(made.error());
  }
  return platform::fail(root.path() + ": no free folder name", files::Errc::Place);
}

void ClaimPlace::HandBack(ClaimFolder folder, const files::Dir* root) {
  auto empty = folder.dir.Empty();
  std::lock_guard lock(mu_);
  if (empty && *empty && root != nullptr) {
    if (spare_.size() < kSpareFolders) {
      spare_.push_back(std::move(folder));
      return;
    }
    if (root->RemoveEmptyFolder(folder.name)) return;
  }
  waiting_.push_back(std::move(folder));
}

void ClaimPlace::Unusable(const std::string& why) {
  std::lock_guard lock(mu_);
  if (told_unusable_) return;
  told_unusable_ = true;
  log::Printf("The claim place {} cannot be used: {}; collecting without claims", claim_dir_, log::EscapeValue(why));
}

void ClaimPlace::Usable() {
  std::lock_guard lock(mu_);
  if (!told_unusable_) return;
  told_unusable_ = false;
  log::Printf("The claim place {} can be used again", claim_dir_);
}

void ClaimPlace::Full(const std::string& why) {
  std::lock_guard lock(mu_);
  if (told_full_) return;
  told_full_ = true;
  log::Printf("The reply cannot be spooled further: {}; the telemetry files that do not fit wait for a later call",
              log::EscapeValue(why));
}

void ClaimPlace::NotFull() {
  std::lock_guard lock(mu_);
  told_full_ = false;
}

bool ClaimPlace::Hold(const files::FileVersion& v) {
  std::lock_guard lock(mu_);
  return held_.emplace(v.dev, v.inode).second;
}

void ClaimPlace::Release(const files::FileVersion& v) {
  std::lock_guard lock(mu_);
  held_.erase({v.dev, v.inode});
}

}  // namespace telemetry::agent
