#include "telemetry/collect/claims.h"

#include <unistd.h>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace telemetry::agent {
namespace files = platform::files;
namespace log = platform::log;

namespace {

// "/a/b/claimed/" as its parent "/a/b/" and its name "claimed".
std::pair<std::string, std::string> splitPath(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"./", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

platform::Status sameFileSystem(const files::Dir& claim, const std::string& spool_dir) {
  auto spool = files::Dir::Open(spool_dir);
  if (!spool) return platform::fail(spool.error());
  auto a = claim.Self();
  auto b = spool->Self();
  if (!a) return platform::fail(a.error());
  if (!b) return platform::fail(b.error());
  if (a->dev != b->dev) return platform::fail(claim.path() + ": on another file system than " + spool_dir);
  return {};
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
  return sameFileSystem(*claim, spool_dir);
}

ClaimPlace::ClaimPlace(std::string claim_dir, std::string spool_dir)
    : claim_dir_(claim_dir.ends_with('/') ? claim_dir : claim_dir + "/"), spool_dir_(std::move(spool_dir)) {}

ClaimPlace::~ClaimPlace() = default;

void ClaimPlace::unusableLocked(const std::string& why) {
  root_.reset();
  spare_.clear();
  if (told_unusable_) return;
  told_unusable_ = true;
  log::Printf("The claim place {} cannot be used: {}; collecting without claims", claim_dir_, log::EscapeValue(why));
}

void ClaimPlace::checkLocked() {
  checked_ = true;
  const auto [parent_path, name] = splitPath(claim_dir_);
  auto parent = files::Dir::Open(parent_path);
  if (!parent) return unusableLocked(parent.error().text());
  auto root = parent->OpenPrivate(name);
  if (!root) return unusableLocked(root.error().text());
  if (auto st = sameFileSystem(*root, spool_dir_); !st) return unusableLocked(st.error().text());
  if (told_unusable_) log::Printf("The claim place {} can be used again", claim_dir_);
  told_unusable_ = false;
  if (!adopted_) {
    // At first sight every folder in it was left by an agent that has stopped: none of this
    // one's exist yet. Later checks never adopt again, as running collections' folders are there.
    auto entries = root->List();
    if (!entries) return unusableLocked(entries.error().text());
    for (const auto& e : *entries) {
      if (e.type != files::EntryType::Directory) continue;
      auto folder = root->OpenPrivate(e.name);
      if (folder) waiting_.push_back({e.name, std::move(*folder)});
    }
    adopted_ = true;
  }
  root_ = std::move(root.value());
}

ClaimPlace::Start ClaimPlace::Begin(bool spool_has_files) {
  std::lock_guard lock(mu_);
  if (!checked_ || (spool_has_files && !root_)) checkLocked();
  Start start;
  start.usable = root_.has_value();
  start.leftovers = std::move(waiting_);
  waiting_.clear();
  return start;
}

std::optional<ClaimFolder> ClaimPlace::MakeOwn() {
  std::lock_guard lock(mu_);
  if (!root_) return std::nullopt;
  if (!spare_.empty()) {
    ClaimFolder folder = std::move(spare_.back());
    spare_.pop_back();
    return folder;
  }
  // Unique in this process; a name a stopped agent left is passed over.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = fmt::format("{}.{}", ::getpid(), ++next_);
    auto made = root_->MakeFolder(name);
    if (made) return ClaimFolder{std::move(name), std::move(*made)};
    if (!made.error().is(files::Errc::Exists)) {
      unusableLocked(made.error().text());
      return std::nullopt;
    }
  }
  unusableLocked("no free folder name");
  return std::nullopt;
}

namespace {
// A folder that has held many files keeps its grown index, so moving files into it again costs
// far less than into a new folder, which grows and splits its index file by file.
constexpr size_t kSpareFolders = 2;
}  // namespace

void ClaimPlace::HandBack(ClaimFolder folder) {
  std::lock_guard lock(mu_);
  if (root_ && folder.counted && folder.entries == 0 && spare_.size() < kSpareFolders) {
    spare_.push_back(std::move(folder));
    return;
  }
  if (root_ && root_->RemoveEmptyFolder(folder.name)) return;
  waiting_.push_back(std::move(folder));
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
