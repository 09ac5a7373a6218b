#include "telemetry/collect/collection.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "telemetry/collect/validate.h"

namespace telemetry::agent {
namespace json = platform::json;
namespace log = platform::log;
namespace files = platform::files;

namespace {

// Room kept below the bound for the head's final size (the time text can differ from the guess)
// and the closing brackets.
constexpr size_t kTailRoom = 64;
// The largest document that may still be moved to grow; past it, it has room up to the bound.
constexpr size_t kSmallMove = 64 << 20;
// A read buffer larger than this is let go after its file, so it does not sit beside a growing
// document.
constexpr size_t kKeepBuffer = 4 << 20;

// A small collection's document is reserved up front at this multiple of the input, plus the
// element frames, so it rarely moves: producers' pretty-printed files re-laid at depth 3 come to
// about 2.3 times their size. Reserved pages that are never written cost no memory.
constexpr uint64_t kLayoutGrowth = 3;
constexpr size_t kElementFrame = 64;

void logInvalid(const std::string& path, const std::string& err) {
  log::Printf("Error while unmarshal the json, file : {} is not json or format is not as per telemetry, err : {}",
              path, err);
}

// Versions of spool files found undeliverable (unopenable, or too large for any reply): each is
// logged once and then passed over without being claimed, until it changes. Versions are few;
// the set is cleared if it ever fills, which costs one more line each.
class Undeliverable {
 public:
  static bool Has(const files::FileVersion& v, size_t bound) {
    std::lock_guard lock(mu_);
    return known_.contains(key(v, bound));
  }
  // True the first time: the caller logs why.
  static bool Add(const files::FileVersion& v, size_t bound) {
    std::lock_guard lock(mu_);
    if (known_.size() >= kMaxKnown) known_.clear();
    return known_.insert(key(v, bound)).second;
  }

 private:
  using Key = std::tuple<dev_t, ino_t, off_t, int64_t, size_t>;
  static Key key(const files::FileVersion& v, size_t bound) { return {v.dev, v.inode, v.size, v.mtime_ns, bound}; }
  static constexpr size_t kMaxKnown = 4096;
  static inline std::mutex mu_;
  static inline std::set<Key> known_;  // guarded by mu_
};

}  // namespace

platform::Status Collection::readDir(size_t max_document) {
  bound_ = max_document;
  auto listed = spool_.List();
  if (!listed) {
    log::Printf("failed reading directory: {}, err: {}", spool_.path(), log::EscapeValue(listed.error().text()));
    return platform::fail(listed.error());
  }
  // Folders are not spool files; a version found undeliverable waits, unclaimed, until it changes.
  std::vector<files::DirEntry>& waiting = *listed;
  std::erase_if(waiting, [&](const files::DirEntry& e) {
    return e.type == files::EntryType::Directory || Undeliverable::Has(e.version, max_document);
  });
  ClaimPlace::Start start = place_.Begin(!waiting.empty());
  claims_ = start.usable;
  folders_ = std::move(start.leftovers);
  // What was claimed before goes first: it has waited longest.
  for (size_t f = 0; f < folders_.size(); ++f) {
    auto held = folders_[f].dir.List();
    if (!held) {
      log::Printf("failed reading directory: {}, err: {}", folders_[f].dir.path(), log::EscapeValue(held.error().text()));
      continue;  // handed back as it is at the end of the call
    }
    folders_[f].entries = held->size();
    for (auto& e : *held) {
      if (e.type == files::EntryType::Directory) continue;
      entries_.push_back({.listed = std::move(e), .folder = int(f)});
    }
  }
  entries_.reserve(entries_.size() + waiting.size());  // growing would hold two copies at once
  for (auto& e : waiting) entries_.push_back({.listed = std::move(e)});
  for (const auto& e : entries_) {
    if (e.listed.type == files::EntryType::Regular) largest_ = std::max(largest_, uint64_t(e.listed.version.size));
  }
  return {};
}

void Collection::undeliverable(const SpoolEntry& e, const files::FileVersion& v, const std::string& why) {
  if (!Undeliverable::Add(v, bound_)) return;
  log::Printf("Error while reading the json file : {}, err: {}; it stays in the spool folder and is not tried again "
              "until it changes",
              log::EscapeValue(spoolPath(e)), spoolText(e, why));
}

Collection::Claim Collection::openClaimed(SpoolEntry& e, std::optional<files::File>& file, const std::string& path) {
  auto opened = folderOf(e).OpenRegular(e.listed.name);
  if (opened) {
    file.emplace(std::move(*opened));
    return Claim::Open;
  }
  if (opened.error().is(files::Errc::NotRegular)) return Claim::NotRegular;
  if (!opened.error().is(files::Errc::NotFound)) {
    log::Printf("Error while reading the json file : {}, err: {}", path, spoolText(e, opened.error().text()));
  }
  return Claim::Skip;
}

Collection::Claim Collection::claim(SpoolEntry& e, std::optional<files::File>& file, const std::string& path) {
  const std::string& name = e.listed.name;
  if (e.folder >= 0) {
    const Claim c = openClaimed(e, file, path);
    // A crash inside the link-and-unlink move leaves the file under both names: the spool's
    // name, listed in this call too, is the one delivered.
    if (c == Claim::Open && file->links() > 1) {
      auto there = spool_.Stat(name);
      if (there && there->version.sameFile(file->version())) {
        if (folderOf(e).Remove(name)) --folders_[size_t(e.folder)].entries;
        return Claim::Skip;
      }
    }
    return c;
  }
  auto opened = spool_.OpenRegular(name);
  if (!opened && opened.error().is(files::Errc::NotFound)) return Claim::Skip;
  if (!opened && !opened.error().is(files::Errc::NotRegular)) {
    undeliverable(e, e.listed.version, opened.error().text());
    return Claim::Skip;
  }
  if (opened) file.emplace(std::move(*opened));
  if (claims_ && own_ < 0) {
    if (auto own = place_.MakeOwn()) {
      folders_.push_back(std::move(*own));
      own_ = int(folders_.size()) - 1;
    } else {
      claims_ = false;
    }
  }
  if (!claims_) {
    // Without claims: read in place, and removed later only if still this version.
    e.taken = file ? file->version() : e.listed.version;
    e.held = place_.Hold(e.taken);
    if (!e.held) return Claim::Skip;  // another collection is sending it
    return file ? Claim::Open : Claim::NotRegular;
  }
  ClaimFolder& own = folders_[size_t(own_)];
  auto moved = spool_.MoveNoReplace(name, own.dir);
  if (!moved && moved.error().is(files::Errc::Exists)) own.counted = false;
  if (!moved) {
    if (!moved.error().is(files::Errc::NotFound)) {
      log::Printf("Error while reading the json file : {}, err: {}", path, log::EscapeValue(moved.error().text()));
    }
    return Claim::Skip;
  }
  ++own.entries;
  e.folder = own_;
  // The name may have been given to another file between the open and the move: what was moved
  // is what is read.
  if (file) {
    auto now = folderOf(e).Stat(name);
    if (now && now->version.sameFile(file->version())) return Claim::Open;
    file.reset();
  }
  return openClaimed(e, file, path);
}

// Error texts of a claimed file name the spool path, as every log line does. Producers choose
// the names, so a name cannot break its line.
std::string Collection::spoolText(const SpoolEntry& e, std::string text) const {
  if (e.folder >= 0) {
    const std::string from = folderOf(e).path() + e.listed.name;
    if (size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), spoolPath(e));
  }
  return log::EscapeValue(text);
}

void Collection::consolidateJson(TelemetryData& data, size_t max_document, size_t keep_whole, size_t keep_read) {
  if (data.layout.empty()) {
    if (data.head_room == 0) data.head_room = kHeadRoom;
    data.layout.assign(data.head_room, ' ');
  }
  std::string& out = data.layout;
  const size_t start = out.size();
  size_t doc = start;  // the document's length so far, whether its layout is kept or only measured
  const size_t limit = max_document > start + kTailRoom ? max_document - kTailRoom : start;
  uint64_t total = 0;
  for (const auto& e : entries_) total += uint64_t(e.listed.version.size);
  const uint64_t estimate = std::min<uint64_t>(
      limit, out.size() + kLayoutGrowth * total + kElementFrame * entries_.size() + 4096);
  // A document likely to pass keep_whole is measured here and laid out again as it is sent; one
  // that passes it all the same stops being kept there.
  bool keeping = estimate <= keep_whole;
  // A move of the growing document holds the old and the new copy at once, so it may move only
  // while small: past kSmallMove it has room up to the bound, reserved and not touched (which
  // costs nothing). The layout itself grows straight to its bound when it outgrows this room.
  if (keeping && (estimate <= kSmallMove || !files::ReserveBulk(out, limit))) {
    (void)files::ReserveBulk(out, size_t(estimate));
  }
  // What the collection holds beside its document stays within keep_read: its listing first,
  // which for many small files is most of it, then files' bytes.
  const size_t listing = entries_.capacity() * sizeof(SpoolEntry);
  const size_t keep_bytes = keep_read > listing ? keep_read - listing : 0;
  // One buffer for every small file: memory is allocated and first touched once.
  std::string content;
  (void)files::ReserveBulk(content, size_t(std::min<uint64_t>(largest_, kKeepBuffer)) + 1);
  const size_t whole = limit - start;  // the room a file has alone
  for (size_t i = 0; i < entries_.size(); ++i) {
    SpoolEntry& e = entries_[i];
    const std::string path = log::EscapeValue(spoolPath(e));
    const size_t room = limit > doc ? limit - doc : 0;
    const uint64_t listed_size = e.listed.type == files::EntryType::Regular ? uint64_t(e.listed.version.size) : 0;
    if (listed_size > whole) {
      undeliverable(e, e.listed.version, fmt::format("file too large: it cannot fit a reply of at most {} bytes", max_document));
      continue;
    }
    if (listed_size > room) {
      log::Printf("{} telemetry files wait for the next call: the reply reached its bound of {} bytes",
                  entries_.size() - i, max_document);
      break;
    }
    std::optional<files::File> file;
    const Claim claimed = claim(e, file, path);
    if (claimed == Claim::Skip) continue;
    log::Printf("Json file {}", path);
    if (claimed == Claim::NotRegular) {
      logInvalid(path, "open " + path + ": not a regular file");
      e.fate = Fate::Taken;
      continue;
    }
    const files::FileVersion version = file->version();
    const bool alone = doc == start;
    // The document and the file being read share the bound.
    auto doesNotFit = [&](const std::string& why) {
      if (alone) {
        undeliverable(e, version, fmt::format("{}: it cannot fit a reply of at most {} bytes", why, max_document));
        return false;
      }
      log::Printf("{} telemetry files wait for the next call: the reply reached its bound of {} bytes",
                  entries_.size() - i, max_document);
      return true;
    };
    if (auto read = file->Read(content, room); !read) {
      if (read.error().is(files::Errc::TooLarge)) {
        if (doesNotFit("file too large")) break;
      } else {
        // Never delivered, so it stays for a later call.
        log::Printf("Error while reading the json file : {}, err: {}", path, spoolText(e, read.error().text()));
      }
      continue;
    }
    file.reset();
    const std::string_view frame = data.accepted == 0 ? kFirstElement : kNextElement;
    // The element's end and the file's own bytes must still fit beside it.
    const size_t end_room = content.size() + kElementEnd.size();
    const bool fits = doc + frame.size() + end_room <= limit;
    platform::Result<size_t> laid = std::unexpected(platform::Error("the file and the reply together pass the bound",
                                                                    json::Errc::LayoutTooLarge));
    if (keeping && fits) {
      // Files that grew since the listing, or lay out larger than estimated.
      const size_t want = std::min(limit, out.size() + kElementFrame + 2 * content.size() + 4096);
      const size_t grown = out.size() > kSmallMove ? limit : std::max(want, std::min(limit, out.capacity() * 2));
      if (out.capacity() < want && !files::ReserveBulk(out, grown)) {
        out.reserve(want);
      }
      const size_t mark = out.size();
      out.append(frame);
      const size_t cap = std::min(limit - end_room, keep_whole);
      if (auto st = AppendTelemetryInfo(out, content, cap); st) {
        laid = out.size() - mark - frame.size();
      } else if (st.error().is(json::Errc::LayoutTooLarge) && cap < limit - end_room) {
        keeping = false;  // it lays out past keep_whole: measured below instead
        std::string().swap(out);
      } else {
        laid = std::unexpected(st.error());
        out.resize(mark);
      }
    }
    if (!keeping && fits) laid = MeasureTelemetryInfo(content, doc + frame.size(), limit - end_room);
    if (!laid) {
      if (laid.error().is(json::Errc::LayoutTooLarge)) {
        if (alone) {
          undeliverable(e, version,
                        fmt::format("its document lays out too large: it cannot fit a reply of at most {} bytes",
                                    max_document));
        } else {
          log::Printf("{} telemetry files wait for the next call: the reply reached its bound of {} bytes",
                      entries_.size() - i, max_document);
          break;
        }
      } else {
        logInvalid(path, laid.error().text());
        e.fate = Fate::Taken;
      }
    } else {
      if (keeping) out.append(kElementEnd);
      doc += frame.size() + *laid + kElementEnd.size();
      ++data.accepted;
      e.fate = Fate::Taken;
      e.sent = {.version = version, .size = content.size(), .laid = *laid};
      if (!keeping && kept_.size() + content.size() <= keep_bytes) {
        // Its whole room at once: growing would hold the old bytes and their copy together.
        if (kept_.capacity() < keep_bytes) kept_.reserve(keep_bytes);
        e.sent->kept_at = kept_.size();
        kept_.append(content);
      }
      if (keeping && out.size() > keep_whole) {
        keeping = false;
        std::string().swap(out);
      }
    }
    if (content.capacity() > kKeepBuffer) content = std::string();
  }
  data.streamed = !keeping;
  if (keeping) std::string().swap(kept_);  // laid out already
  data.elements = doc - start;
}

std::vector<size_t> Collection::accepted() const {
  std::vector<size_t> out;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].sent) out.push_back(i);
  }
  return out;
}

uint64_t Collection::laidLength(size_t entry) const { return entries_[entry].sent->laid; }

platform::Result<std::string_view> Collection::contentAgain(size_t entry, std::string& buffer) const {
  const SpoolEntry& e = entries_[entry];
  const Sent& sent = *e.sent;
  if (sent.kept_at != kNotKept) {
    auto now = e.folder >= 0 ? folderOf(e).Stat(e.listed.name) : spool_.Stat(e.listed.name);
    if (!now) return std::unexpected(changed(entry, "cannot be found again: " + spoolText(e, now.error().text())));
    if (now->version != sent.version) return std::unexpected(changed(entry, "was changed"));
    return std::string_view(kept_).substr(sent.kept_at, sent.size);
  }
  auto file = e.folder >= 0 ? folderOf(e).OpenRegular(e.listed.name) : spool_.OpenRegular(e.listed.name);
  if (!file) return std::unexpected(changed(entry, "cannot be opened again: " + spoolText(e, file.error().text())));
  if (file->version() != sent.version) return std::unexpected(changed(entry, "was changed"));
  if (auto st = file->Read(buffer, sent.size); !st || buffer.size() != sent.size) {
    return std::unexpected(changed(entry, "was changed"));
  }
  return std::string_view(buffer);
}

platform::Error Collection::changed(size_t entry, std::string_view how) const {
  return platform::Error(fmt::format("the telemetry file {} {} since it was read for this reply; it stays for the next call",
                                     log::EscapeValue(spoolPath(entries_[entry])), how));
}

void Collection::removeJson() {
  for (const auto& e : entries_) {
    if (e.fate != Fate::Taken) continue;
    auto st = e.folder >= 0 ? folderOf(e).Remove(e.listed.name) : spool_.RemoveIfSame(e.listed.name, e.taken);
    if (st && e.folder >= 0) --folders_[size_t(e.folder)].entries;
    if (!st) {
      log::Printf("Error while removing the json file : {}, err: {}", log::EscapeValue(spoolPath(e)),
                  spoolText(e, st.error().text()));
    }
  }
}

void Collection::finish(bool delivered) {
  if (finished_) return;
  finished_ = true;
  if (delivered) removeJson();
  for (const auto& e : entries_) {
    if (e.held) place_.Release(e.taken);
    // Back under its name unless a producer used the name meanwhile: then it stays claimed, and
    // its folder waits for the next collection, which delivers it first.
    if (e.folder >= 0 && !(delivered && e.fate == Fate::Taken) && folderOf(e).MoveNoReplace(e.listed.name, spool_)) {
      --folders_[size_t(e.folder)].entries;
    }
  }
  for (auto& f : folders_) place_.HandBack(std::move(f));
  folders_.clear();
}

}  // namespace telemetry::agent
