#include "telemetry/collect/collection.h"

#include <fmt/format.h>

#include <chrono>
#include <future>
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

// A read buffer larger than this is let go after its file, so that it does not stay beside the
// rest of the collection.
constexpr size_t kKeepBuffer = 4 << 20;
// A large element goes into the spool in pieces of this size, not whole in memory.
constexpr size_t kDrainAt = 1 << 20;
// Files of these sizes are read and laid out ahead of their turn on helpers, whose elements may
// take up to kAheadElement each (a larger one is laid out again in turn): below, the hand-over
// costs more than the layout; above, memory.
constexpr size_t kAheadMin = 16 << 10;
constexpr size_t kAheadMax = 128 << 10;
constexpr size_t kAheadElement = 512 << 10;

void logInvalid(const std::string& path, const std::string& err) {
  log::Printf("Error while unmarshal the json, file : {} is not json or format is not as per telemetry, err : {}",
              path, err);
}

platform::Status listingFailed(const std::string& path, platform::Error error) {
  log::Printf("failed reading directory: {}, err: {}", path, log::EscapeValue(error.text()));
  return platform::fail(std::move(error));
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

platform::Status Collection::consolidateJson(TelemetryData& data, const std::string& server_guid) {
  auto listing = spool_.Entries();
  if (!listing) return listingFailed(spool_.path(), listing.error());
  // An idle call costs its listing: the claim place is looked at only with something to take.
  std::optional<files::DirEntry> next;
  for (;;) {
    auto e = listing->Next();
    if (!e) return listingFailed(spool_.path(), e.error());
    if (!*e || (*e)->type != files::EntryType::Directory) {
      next = std::move(*e);
      break;
    }
  }
  if (!next && !place_.Waiting()) return {};
  ClaimPlace::Start start = place_.Begin(spool_);
  if (start.passing) {
    log::Printf("Error while reading the json file : {}, err: {}; the telemetry files wait for the next call",
                log::EscapeValue(spoolPath(next ? next->name : "")), log::EscapeValue(start.passing->text()));
    return {};
  }
  root_ = std::move(start.root);
  claims_ = start.claims && root_;
  leftovers_ = std::move(start.leftovers);
  out_.emplace(limits_.memory, root_ ? *root_ : spool_);
  const size_t frame = FrameRoom(server_guid);
  limit_ = limits_.max_document > frame ? limits_.max_document - frame : 0;
  // What was claimed before goes first: it has waited longest.
  for (size_t f = 0; f < leftovers_.size() && !stop_; ++f) {
    auto held = leftovers_[f].dir.Entries();
    if (!held) {
      (void)listingFailed(leftovers_[f].dir.path(), held.error());
      continue;
    }
    while (!stop_) {
      auto e = held->Next();
      if (!e) {
        (void)listingFailed(leftovers_[f].dir.path(), e.error());
        break;
      }
      if (!*e) break;
      if ((*e)->type != files::EntryType::Directory) takeLeftover(f, **e);
    }
  }
  auto advance = [&]() -> platform::Status {
    auto e = listing->Next();
    if (!e) return listingFailed(spool_.path(), e.error());
    next = std::move(*e);
    return {};
  };
  while (next && !stop_) {
    if (!worthAhead(*next)) {
      takeSpoolFile(*next);
      if (stop_) break;
      if (auto st = advance(); !st) return st;
      continue;
    }
    // The next few files of a size worth it are read and laid out on helpers, and taken in
    // order, while the helpers lay out the few after them.
    size_t count[2] = {0, 0};
    auto gather = [&](size_t b) -> platform::Status {
      count[b] = 0;
      while (next && !stop_ && count[b] < ahead_[b].size() && worthAhead(*next)) {
        ahead_[b][count[b]++].listed = std::move(*next);
        if (auto st = advance(); !st) return st;
      }
      return {};
    };
    size_t cur = 0;
    auto st = gather(cur);
    if (st) layOutAhead(cur, count[cur]);
    while (st) {
      const size_t after = 1 - cur;
      st = gather(after);
      awaitAhead(cur, count[cur]);
      if (!st) break;
      if (count[after] > 0) layOutAhead(after, count[after]);
      for (size_t i = 0; i < count[cur]; ++i) {
        if (!stop_) takeSpoolFile(ahead_[cur][i].listed, &ahead_[cur][i]);
        ahead_[cur][i].opened.reset();
      }
      if (count[after] == 0) break;
      cur = after;
    }
    if (!st) return st;
  }
  if (!full_) place_.NotFull();
  data.accepted = accepted_;
  return {};
}

void Collection::takeLeftover(size_t f, const files::DirEntry& e) {
  const files::Dir& folder = leftovers_[f].dir;
  const std::string path = log::EscapeValue(spoolPath(e.name));
  // Error texts name the spool path, as every log line does.
  auto text = [&](std::string t) {
    const std::string from = folder.path() + e.name;
    if (size_t at = t.find(from); at != std::string::npos) t.replace(at, from.size(), spoolPath(e.name));
    return log::EscapeValue(t);
  };
  auto opened = folder.OpenRegular(e.name);
  if (!opened && opened.error().is(files::Errc::NotRegular)) {
    others_.push_back({int(f), e.name, e.version});
    ++taken_;
    const platform::Error invalid("open " + path + ": not a regular file");
    return logTaken(path, &invalid);
  }
  if (!opened) {
    if (opened.error().is(files::Errc::NotFound)) return;
    log::Printf("Error while reading the json file : {}, err: {}", path, text(opened.error().text()));
    stop_ = opened.error().is(files::Errc::Passing);
    return;
  }
  // A crash inside the link-and-unlink move leaves the file under both names: the spool's name,
  // listed in this call too, is the one delivered.
  if (opened->links() > 1) {
    auto there = spool_.Stat(e.name);
    if (there && there->version.sameFile(opened->version())) {
      (void)folder.Remove(e.name);
      return;
    }
  }
  std::optional<platform::Error> invalid;
  const Laid laid = layOut(path, *opened, invalid);
  if (laid == Laid::Not) return;
  if (laid == Laid::Element) ++accepted_;
  others_.push_back({int(f), e.name, opened->version()});
  ++taken_;
  logTaken(path, invalid ? &*invalid : nullptr);
}

bool Collection::worthAhead(const files::DirEntry& e) {
  return e.type == files::EntryType::Regular && uint64_t(e.version.size) >= kAheadMin &&
         uint64_t(e.version.size) <= kAheadMax;
}

void Collection::layOutAhead(size_t b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    laying_[b][i] = std::async(std::launch::async, [&a = ahead_[b][i], this] {
      a.opened.emplace(spool_.OpenRegular(a.listed.name));
      a.read = a.laid = platform::fail("not read");
      if (!*a.opened) return;
      a.read = (**a.opened).Read(a.content, kAheadMax);
      if (!a.read) return;
      a.element.assign(kNextElement);
      a.laid = AppendTelemetryInfo(a.element, a.content, kAheadElement);
      if (a.laid) a.element.append(kElementEnd);
    });
  }
}

void Collection::awaitAhead(size_t b, size_t count) {
  for (size_t i = 0; i < count; ++i) laying_[b][i].get();
}

void Collection::takeSpoolFile(const files::DirEntry& e, Ahead* ahead) {
  if (e.type == files::EntryType::Directory || Undeliverable::Has(e.version, limits_.max_document)) return;
  const std::string path = log::EscapeValue(spoolPath(e.name));
  platform::Result<files::File> opened = ahead ? std::move(*ahead->opened) : spool_.OpenRegular(e.name);
  if (!opened && opened.error().is(files::Errc::NotRegular)) {
    // A link, FIFO or other kind: never read, and removed once delivered like invalid files.
    const Claim c = claim(e.name, e.version, path);
    if (c == Claim::Changed) putBack(e.name);
    if (c != Claim::Taken) return;
    ++taken_;
    const platform::Error invalid("open " + path + ": not a regular file");
    return logTaken(path, &invalid);
  }
  if (!opened) {
    if (opened.error().is(files::Errc::NotFound)) return;  // gone: another collection has it
    if (opened.error().is(files::Errc::Passing)) {
      log::Printf("Error while reading the json file : {}, err: {}; the telemetry files from here on wait for the next call",
                  path, log::EscapeValue(opened.error().text()));
      stop_ = true;
      return;
    }
    return undeliverable(path, e.version, opened.error().text());
  }
  // Read before it is claimed: a file that is still being written stays where its producer
  // writes it. The claim then takes it only if it is still the version read.
  const uint64_t mark = out_->size();
  std::optional<platform::Error> invalid;
  Laid laid = layOut(path, *opened, invalid, ahead);
  if (laid == Laid::Not) return;
  if (laid == Laid::Invalid && stillWritten(opened->version())) return;
  switch (claim(e.name, opened->version(), path)) {
    case Claim::Not:
      out_->TakeBack(mark);
      return;
    case Claim::Changed: {
      // Rewritten or replaced since it was read, and now this call's: a producer that renames
      // versions over the name takes a version gone from it as taken, so it goes as it is now.
      out_->TakeBack(mark);
      invalid.reset();
      auto again = own_->dir.OpenRegular(e.name);
      laid = again ? layOut(path, *again, invalid) : Laid::Not;
      if (laid == Laid::Not || (laid == Laid::Invalid && stillWritten(again->version()))) return putBack(e.name);
      break;
    }
    case Claim::Taken:
      break;
  }
  if (laid == Laid::Element) ++accepted_;
  ++taken_;
  logTaken(path, invalid ? &*invalid : nullptr);
}

Collection::Laid Collection::layOut(const std::string& path, const files::File& file,
                                    std::optional<platform::Error>& invalid, Ahead* ahead) {
  const size_t room = limit_ > out_->size() ? limit_ - out_->size() : 0;
  const bool alone = accepted_ == 0;
  const std::string bound = fmt::format("it cannot fit a reply of at most {} bytes", limits_.max_document);
  auto tooLarge = [&](const std::string& why) {
    if (alone) {
      undeliverable(path, file.version(), why + ": " + bound);
    } else {
      waitForNext();
    }
    return Laid::Not;
  };
  if (uint64_t(file.version().size) > limit_) return tooLarge("file too large");
  if (uint64_t(file.version().size) > room) return tooLarge("file too large");
  // What a helper read is this file's content, unless the file grew past its bound meanwhile.
  if (ahead && !ahead->read && ahead->read.error().is(files::Errc::TooLarge)) ahead = nullptr;
  auto read = ahead ? ahead->read : file.Read(content_, room);
  if (!read) {
    if (read.error().is(files::Errc::TooLarge)) return tooLarge("file too large");
    // Never delivered, so it stays for a later call.
    log::Printf("Error while reading the json file : {}, err: {}", path, log::EscapeValue(read.error().text()));
    stop_ = read.error().is(files::Errc::Passing);
    return Laid::Not;
  }
  const std::string& content = ahead ? ahead->content : content_;
  const uint64_t mark = out_->size();
  if (ahead && (ahead->laid || !ahead->laid.error().is(json::Errc::LayoutTooLarge))) {
    if (!ahead->laid) {
      invalid = ahead->laid.error();
      return Laid::Invalid;
    }
    std::string& element = ahead->element;
    element[0] = alone ? kFirstElement[0] : kNextElement[0];  // the frames differ in that byte alone
    if (element.size() > room) return tooLarge("its document lays out too large");
    if (auto st = out_->Append(element); !st) {
      full_ = stop_ = true;
      place_.Full(st.error().text());
      return Laid::Not;
    }
    return Laid::Element;
  }
  element_.assign(alone ? kFirstElement : kNextElement);
  std::optional<platform::Error> spool_error;
  // A large element's pieces go to the spool on another thread while the next is laid out; the
  // write before is awaited first, so the spool takes them in order and is touched by one thread.
  std::future<platform::Status> writing;
  auto awaitWrite = [&]() -> platform::Status {
    if (!writing.valid()) return {};
    auto st = writing.get();
    if (!st) spool_error = st.error();
    return st;
  };
  auto toSpool = [&](std::string_view piece) -> platform::Status {
    if (auto st = awaitWrite(); !st) return st;
    piece_.assign(piece);
    writing = std::async(std::launch::async, [this] { return out_->Append(piece_); });
    return {};
  };
  const size_t max = room > kElementEnd.size() ? room - kElementEnd.size() : 0;
  auto laid = AppendTelemetryInfo(element_, content, max, toSpool);
  if (auto st = awaitWrite(); !st && laid) laid = st;
  if (laid) {
    element_.append(kElementEnd);
    laid = out_->Append(element_);
    if (!laid) spool_error = laid.error();
  }
  if (content_.capacity() > kKeepBuffer) std::string().swap(content_);
  if (element_.capacity() > kDrainAt + kKeepBuffer) std::string().swap(element_);
  if (piece_.capacity() > kDrainAt + kKeepBuffer) std::string().swap(piece_);
  if (laid) return Laid::Element;
  out_->TakeBack(mark);
  if (spool_error) {
    // A full disk: the document ends at the last whole element; the memory part always goes.
    full_ = stop_ = true;
    place_.Full(spool_error->text());
    return Laid::Not;
  }
  if (laid.error().is(json::Errc::LayoutTooLarge)) return tooLarge("its document lays out too large");
  invalid = laid.error();
  return Laid::Invalid;
}

bool Collection::stillWritten(const files::FileVersion& v) const {
  const auto age = std::chrono::system_clock::now().time_since_epoch() - std::chrono::nanoseconds(v.mtime_ns);
  return age < limits_.still_written;
}

void Collection::putBack(const std::string& name) {
  // A name a producer used meanwhile keeps it claimed, for the next collection, which delivers it first.
  if (!own_->dir.MoveNoReplace(name, spool_)) kept_back_.insert(name);
}

Collection::Claim Collection::claim(const std::string& name, const files::FileVersion& read, const std::string& path) {
  if (claims_ && !own_) {
    auto own = place_.MakeOwn(*root_);
    if (own) {
      own_ = std::move(*own);
    } else if (own.error().is(files::Errc::Passing)) {
      log::Printf("Error while reading the json file : {}, err: {}", path, log::EscapeValue(own.error().text()));
      stop_ = true;
      return Claim::Not;
    } else {
      place_.Unusable(own.error().text());
      claims_ = false;
    }
  }
  if (claims_) {
    auto moved = spool_.MoveNoReplace(name, own_->dir);
    if (moved) {
      auto now = own_->dir.Stat(name);
      if (taken_ == 0) place_.Usable();
      return now && now->version == read ? Claim::Taken : Claim::Changed;
    }
    // Gone (another collection has it), or a name this call's folder holds already: a later
    // call takes it.
    if (moved.error().is(files::Errc::NotFound) || moved.error().is(files::Errc::Exists)) return Claim::Not;
    if (!moved.error().is(files::Errc::Place)) {
      log::Printf("Error while reading the json file : {}, err: {}", path, log::EscapeValue(moved.error().text()));
      stop_ = moved.error().is(files::Errc::Passing);
      return Claim::Not;
    }
    place_.Unusable(moved.error().text());
    claims_ = false;
  }
  // Without claims: read in place, and removed later only if still this version.
  if (!place_.Hold(read)) return Claim::Not;  // another collection is sending it
  others_.push_back({-1, name, read, true});
  return Claim::Taken;
}

void Collection::undeliverable(const std::string& path, const files::FileVersion& v, const std::string& why) {
  if (!Undeliverable::Add(v, limits_.max_document)) return;
  log::Printf("Error while reading the json file : {}, err: {}; it stays in the spool folder and is not tried again "
              "until it changes",
              path, log::EscapeValue(why));
}

void Collection::waitForNext() {
  if (!stop_) {
    log::Printf("The other telemetry files wait for the next call: the reply reached its bound of {} bytes",
                limits_.max_document);
  }
  stop_ = true;
}

void Collection::logTaken(const std::string& path, const platform::Error* invalid) {
  log::Printf("Json file {}", path);
  if (invalid != nullptr) logInvalid(path, invalid->text());
}

files::Spool Collection::document(const TelemetryData& data) {
  out_->Front(DocumentHead(data));
  out_->End(DocumentEnd(data));
  return std::move(*out_);
}

void Collection::finish(bool delivered) {
  if (finished_) return;
  finished_ = true;
  auto removalFailed = [&](const std::string& name, const platform::Error& e) {
    log::Printf("Error while removing the json file : {}, err: {}", log::EscapeValue(spoolPath(name)),
                log::EscapeValue(e.text()));
  };
  if (own_) {
    // Its folder holds what it took and nothing else: emptied once delivered, put back otherwise.
    // A name a producer used meanwhile keeps its file claimed, for the next collection.
    if (auto held = own_->dir.Entries()) {
      while (auto e = held->Next()) {
        if (!*e) break;
        const std::string& name = (*e)->name;
        if ((*e)->type == files::EntryType::Directory || kept_back_.contains(name)) continue;
        if (!delivered) {
          (void)own_->dir.MoveNoReplace(name, spool_);
        } else if (auto st = own_->dir.Remove(name); !st) {
          removalFailed(name, st.error());
        }
      }
    }
  }
  for (const Taken& t : others_) {
    if (delivered) {
      auto st = t.folder >= 0 ? leftovers_[size_t(t.folder)].dir.Remove(t.name) : spool_.RemoveIfSame(t.name, t.version);
      if (!st) removalFailed(t.name, st.error());
    }
    if (t.held) place_.Release(t.version);
  }
  others_.clear();
  const files::Dir* root = root_ ? &*root_ : nullptr;
  if (own_) place_.HandBack(std::move(*own_), root);
  own_.reset();
  for (auto& f : leftovers_) place_.HandBack(std::move(f), root);
  leftovers_.clear();
}

}  // namespace telemetry::agent
