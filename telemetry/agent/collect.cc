#include "telemetry/agent/collect.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include "platform/files/files.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace telemetry::agent {
namespace json = platform::json;
namespace log = platform::log;

namespace {

namespace files = platform::files;

// Serialises whole collections, from listing until the files handed over are removed: two
// overlapping calls would otherwise deliver the same files. A flag rather than a held mutex,
// because the turn ends once the reply went out, which need not be on the thread that began it.
class Turn {
 public:
  Turn() {
    std::unique_lock lock(mu());
    free().wait(lock, [] { return !busy(); });
    busy() = true;
  }
  ~Turn() {
    {
      std::lock_guard lock(mu());
      busy() = false;
    }
    free().notify_one();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& free() {
    static std::condition_variable c;
    return c;
  }
  static bool& busy() {  // guarded by mu()
    static bool b = false;
    return b;
  }
};

// Versions of files found too large for any reply, so later calls skip them without laying them
// out again (up to the bound each time). Versions are few; the set is cleared if it ever fills.
class Oversized {
 public:
  static bool Has(const SpoolEntry& e, size_t bound) {
    std::lock_guard lock(mu_);
    return known_.contains(key(e, bound));
  }
  static void Add(const SpoolEntry& e, size_t bound) {
    std::lock_guard lock(mu_);
    if (known_.size() >= kMaxKnown) known_.clear();
    known_.insert(key(e, bound));
  }

 private:
  using Key = std::tuple<uint64_t, uint64_t, int64_t, size_t>;
  static Key key(const SpoolEntry& e, size_t bound) { return {e.inode, e.size, e.mtime_ns, bound}; }
  static constexpr size_t kMaxKnown = 1024;
  static inline std::mutex mu_;
  static inline std::set<Key> known_;  // guarded by mu_
};

// Room kept below the bound for the head's final size (the time text can differ from the guess)
// and the closing brackets.
constexpr size_t kTailRoom = 64;
// The largest document that may still be moved to grow; past it, it has room up to the bound.
constexpr size_t kSmallMove = 64 << 20;
// A read buffer larger than this is let go after its file, so it does not sit beside a growing
// document.
constexpr size_t kKeepBuffer = 4 << 20;

constexpr std::string_view kRecord = "TelemetryInfoFormat";
constexpr std::string_view kRecordQualified = "main.TelemetryInfoFormat";
constexpr std::string_view kServiceKey = "YAVService";
constexpr std::string_view kTimestampKey = "timestamp";

// The element frame around each embedded document, at the depths of the document's layout.
constexpr std::string_view kFirstElement = "[\n        {\n            \"ServiceTelemetryInfo\": ";
constexpr std::string_view kNextElement = ",\n        {\n            \"ServiceTelemetryInfo\": ";
constexpr std::string_view kElementEnd = "\n        }";
constexpr int kEmbedDepth = 3;
constexpr size_t kHeadRoom = 512;
// A small collection's document is reserved up front at this multiple of the input, plus the
// element frames, so it rarely moves: producers' pretty-printed files re-laid at depth 3 come to
// about 2.3 times their size. Reserved pages that are never written cost no memory.
constexpr uint64_t kLayoutGrowth = 3;
constexpr size_t kElementFrame = 64;

void logInvalid(const std::string& path, const std::string& err) {
  log::Printf("Error while unmarshal the json, file : {} is not json or format is not as per telemetry, err : {}",
              path, err);
}

std::string_view typeWord(json::Type t) {
  switch (t) {
    case json::Type::Null: return "null";
    case json::Type::Bool: return "bool";
    case json::Type::Number: return "number";
    case json::Type::String: return "string";
    case json::Type::Array: return "array";
    case json::Type::Object: return "object";
  }
  return "value";
}

// The first type error of a top-level member, in member order, as decoding would report it.
std::optional<platform::Error> checkMember(const json::RawMember& m) {
  if (json::KeyMatches(kServiceKey, m.key)) {
    if (m.type == json::Type::String || m.type == json::Type::Null) return std::nullopt;
    return json::FieldTypeMismatch(kRecord, kServiceKey, typeWord(m.type), "string");
  }
  if (json::KeyMatches(kTimestampKey, m.key)) {
    if (m.type == json::Type::Null) return std::nullopt;
    if (m.type != json::Type::Number) return json::FieldTypeMismatch(kRecord, kTimestampKey, typeWord(m.type), "int64");
    int64_t n = 0;
    const char* end = m.literal.data() + m.literal.size();
    auto [ptr, ec] = std::from_chars(m.literal.data(), end, n);
    if (ec == std::errc() && ptr == end) return std::nullopt;
    return json::FieldTypeMismatch(kRecord, kTimestampKey, "number " + std::string(m.literal), "int64");
  }
  return std::nullopt;
}

void appendHead(std::string& head, const std::string& guid, const std::string& timestamp) {
  head += "{\n    \"ServerGUID\": ";
  json::AppendQuoted(head, guid);
  head += ",\n    \"Timestamp\": ";
  json::AppendQuoted(head, timestamp);
  head += ",\n    \"Telemetry\": ";
}

json::Type topLevelType(char c) {
  switch (c) {
    case '[': return json::Type::Array;
    case '"': return json::Type::String;
    case 't':
    case 'f': return json::Type::Bool;
    default: return json::Type::Number;
  }
}

// The document's head goes in front of the laid-out elements once the time is known; room of its
// likely size is kept, so that in most calls nothing moves. The time text varies in length (the
// fraction drops trailing zeros), so the guess assumes a full fraction; a miss costs one move.
size_t headRoomGuess(const CollectOptions& opts) {
  platform::clock::Instant t = opts.now();
  t.nanoseconds = 123456789;
  std::string head;
  appendHead(head, opts.server_guid, platform::clock::Format(t));
  return head.size();
}

}  // namespace

platform::Status AppendTelemetryInfo(std::string& out, std::string_view content, size_t max_size) {
  const size_t first = content.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (content[first] != '{' && content[first] != 'n')) {
    // Rejected either way; the syntax error, when there is one, is the one to report.
    if (auto st = json::CheckValid(content); !st) return st;
    return platform::fail(json::TypeMismatch(typeWord(topLevelType(content[first])), kRecordQualified));
  }
  std::optional<platform::Error> member_error;
  const size_t mark = out.size();
  auto st = json::AppendRawIndented(out, content, {.depth = kEmbedDepth, .max_size = max_size}, [&](const json::RawMember& m) {
    if (!member_error) member_error = checkMember(m);
  });
  if (!st) return st;
  if (member_error) {
    out.resize(mark);
    return platform::fail(std::move(*member_error));
  }
  return {};
}

platform::Status readDir(SpoolList& list, const std::string& spool_dir) {
  auto spool = files::Dir::Open(spool_dir);
  if (!spool) {
    log::Printf("failed opening directory: {}, err: {}", spool_dir, spool.error().text());
    return platform::fail(spool.error());
  }
  list.spool_dir = spool_dir;
  list.claim_dir = spool->path() + std::string(kClaimDir) + "/";
  const std::vector<files::DirEntry> waiting = spool->List();
  auto add = [&](const files::DirEntry& e, bool claimed) {
    if (e.type == files::EntryType::Directory) return;
    const uint64_t size = e.type == files::EntryType::Regular && e.size > 0 ? uint64_t(e.size) : 0;
    list.entries.push_back({e.name, claimed, size, uint64_t(e.inode), e.mtime_ns});
    list.largest = std::max(list.largest, size);
  };
  // The claim folder is there only while it holds files (a finished collection removes it), so a
  // call on an empty spool folder neither opens nor creates it. Whatever has its name is checked.
  const bool claim_there = std::ranges::any_of(waiting, [](const files::DirEntry& e) { return e.name == kClaimDir; });
  const bool to_claim =
      std::ranges::any_of(waiting, [](const files::DirEntry& e) { return e.type != files::EntryType::Directory; });
  if (claim_there || to_claim) {
    // A real folder of the agent's own, never a link someone placed: what it holds is read and removed.
    auto claim = spool->OpenPrivate(kClaimDir);
    if (!claim) {
      log::Printf("failed opening directory: {}{}/, err: {}", spool_dir, kClaimDir, claim.error().text());
      return platform::fail(claim.error());
    }
    // What a run that did not finish had claimed goes first: it has waited longest.
    for (const auto& e : claim->List()) add(e, true);
    list.claim.emplace(std::move(*claim));
  }
  for (const auto& e : waiting) add(e, false);
  list.spool.emplace(std::move(*spool));
  return {};
}

namespace {

enum class Found { Nothing, Something, Failed };
struct Probe {
  Found found;
  platform::Status status;
};

// Whether the spool folder holds anything but folders (the claim folder counts): one listing,
// with readDir's line when the folder cannot be opened, unless the watch knows it holds nothing.
Probe probeSpool(const std::string& spool_dir, SpoolWatch* watch) {
  const uint64_t mark = watch != nullptr ? watch->Mark() : 0;
  if (watch != nullptr && watch->KnownEmpty(mark)) return {Found::Nothing, {}};
  auto spool = files::Dir::Open(spool_dir);
  if (!spool) {
    log::Printf("failed opening directory: {}, err: {}", spool_dir, spool.error().text());
    return {Found::Failed, platform::fail(spool.error())};
  }
  const bool some = std::ranges::any_of(spool->List(), [](const files::DirEntry& e) {
    return e.type != files::EntryType::Directory || e.name == kClaimDir;
  });
  if (!some && watch != nullptr) watch->FoundEmpty(mark);
  return {some ? Found::Something : Found::Nothing, {}};
}

// Error texts of the claimed file name the spool path, as every log line does. Producers choose
// the names, so a name cannot break its line.
std::string spoolText(const SpoolList& list, const SpoolEntry& e, const platform::Error& err) {
  std::string text = err.text();
  const std::string from = list.claimPath(e);
  if (size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), list.spoolPath(e));
  return log::EscapeValue(text);
}

}  // namespace

void consolidateJson(TelemetryData& data, SpoolList& list, size_t max_document) {
  if (data.layout.empty()) {
    if (data.head_room == 0) data.head_room = kHeadRoom;
    data.layout.assign(data.head_room, ' ');
  }
  std::string& out = data.layout;
  const size_t start = out.size();
  const size_t limit = max_document > start + kTailRoom ? max_document - kTailRoom : start;
  uint64_t total = 0;
  for (const auto& e : list.entries) total += e.size;
  const uint64_t estimate = std::min<uint64_t>(
      limit, out.size() + kLayoutGrowth * total + kElementFrame * list.entries.size() + 4096);
  // A move of the growing document holds the old and the new copy at once, so it may move only
  // while small: past kSmallMove it has room up to the bound, reserved and not touched (which
  // costs nothing). The layout itself grows straight to its bound when it outgrows this room.
  if (estimate <= kSmallMove || !files::ReserveBulk(out, limit)) (void)files::ReserveBulk(out, size_t(estimate));
  // One buffer for every small file: memory is allocated and first touched once.
  std::string content;
  (void)files::ReserveBulk(content, size_t(std::min<uint64_t>(list.largest, kKeepBuffer)) + 1);
  for (size_t i = 0; i < list.entries.size(); ++i) {
    SpoolEntry& e = list.entries[i];
    const std::string path = log::EscapeValue(list.spoolPath(e));
    if (!e.claimed) {
      auto claimed = list.spool->MoveNoReplace(e.name, *list.claim);
      if (!claimed) {
        // Gone, or an older file of the same name is still claimed: this one waits for a later call.
        const int kind = claimed.error().kind();
        if (kind != files::kNotFound && kind != files::kExists) {
          log::Printf("Error while reading the json file : {}, err: {}", path, log::EscapeValue(claimed.error().text()));
        }
        continue;
      }
      e.claimed = true;
    }
    log::Printf("Json file {}", path);
    const bool alone = out.size() == start;
    // The document and the file being read share the bound.
    auto doesNotFit = [&](const std::string& why) {
      if (alone || Oversized::Has(e, max_document)) {
        log::Printf("Error while reading the json file : {}, err: {}: it cannot fit a reply of at most {} bytes",
                    path, why, max_document);
        if (alone && e.size > 0) Oversized::Add(e, max_document);
        return false;
      }
      log::Printf("{} telemetry files wait for the next call: the reply reached its bound of {} bytes",
                  list.entries.size() - i, max_document);
      return true;
    };
    if (Oversized::Has(e, max_document)) {
      (void)doesNotFit("found too large before");
      continue;
    }
    const size_t room = limit > out.size() ? limit - out.size() : 0;
    if (auto read = list.claim->ReadRegular(e.name, content, room); !read) {
      if (read.error().kind() == files::kNotRegular) {
        logInvalid(path, spoolText(list, e, read.error()));
        e.fate = Fate::Taken;
      } else if (read.error().kind() == files::kTooLarge) {
        if (doesNotFit(spoolText(list, e, read.error()))) break;
      } else {
        // Never delivered, so it stays for a later call.
        log::Printf("Error while reading the json file : {}, err: {}", path, spoolText(list, e, read.error()));
      }
      continue;
    }
    // Files that grew since the listing, or lay out larger than estimated.
    const size_t want = std::min(limit, out.size() + kElementFrame + 2 * content.size() + 4096);
    const size_t grown = out.size() > kSmallMove ? limit : std::max(want, std::min(limit, out.capacity() * 2));
    if (out.capacity() < want && !files::ReserveBulk(out, grown)) {
      out.reserve(want);
    }
    const size_t mark = out.size();
    const std::string_view frame = data.accepted == 0 ? kFirstElement : kNextElement;
    // The element's end and the file's own bytes must still fit beside it.
    const size_t end_room = content.size() + kElementEnd.size();
    out.append(frame);
    platform::Status st = out.size() + end_room <= limit
                              ? AppendTelemetryInfo(out, content, limit - end_room)
                              : platform::fail("the file and the reply together pass the bound", json::kLayoutTooLarge);
    if (!st) {
      out.resize(mark);
      if (st.error().kind() == json::kLayoutTooLarge) {
        if (doesNotFit("its document lays out too large")) break;
      } else {
        logInvalid(path, st.error().text());
        e.fate = Fate::Taken;
      }
    } else {
      out.append(kElementEnd);
      ++data.accepted;
      e.fate = Fate::Taken;
    }
    if (content.capacity() > kKeepBuffer) content = std::string();
  }
}

std::string encodeTelemetryData(TelemetryData& data) {
  std::string head;
  appendHead(head, data.GUID, data.Timestamp);
  std::string& doc = data.layout;
  if (doc.size() < data.head_room) doc.resize(data.head_room);
  if (head.size() <= data.head_room) {
    const size_t skip = data.head_room - head.size();
    doc.replace(skip, head.size(), head);
    doc.erase(0, skip);
  } else {
    doc.replace(0, data.head_room, head);
  }
  doc.append(data.accepted == 0 ? "null\n}" : "\n    ]\n}");
  data.head_room = 0;
  return std::move(doc);
}

void removeJson(const SpoolList& list) {
  for (const auto& e : list.entries) {
    if (e.fate != Fate::Taken) continue;
    if (auto st = list.claim->Remove(e.name); !st) {
      log::Printf("Error while removing the json file : {}, err: {}", log::EscapeValue(list.spoolPath(e)),
                  spoolText(list, e, st.error()));
    }
  }
}

namespace {

// Puts back what a call claimed and did not remove, unless the name was taken again meanwhile;
// then it stays claimed and the next call delivers it first. An emptied claim folder goes, so the
// next call on an empty spool folder costs only its listing; one still holding files stays.
void releaseClaims(SpoolList& list, bool removed) {
  if (!list.claim) return;
  for (auto& e : list.entries) {
    if (!e.claimed || (removed && e.fate == Fate::Taken)) continue;
    (void)list.claim->MoveNoReplace(e.name, *list.spool);
  }
  (void)list.spool->RemoveEmptyFolder(kClaimDir);
}

// What a collection still owes once its reply went out.
struct Pending {
  SpoolList list;
  std::unique_ptr<Turn> turn;
  void finish(bool delivered) {
    if (!turn) return;
    if (delivered) removeJson(list);
    releaseClaims(list, delivered);
    turn.reset();
  }
  ~Pending() { finish(false); }
};

}  // namespace

platform::Status GetTelemetry(RPCResp& reply, AfterSend& after_send, const CollectOptions& opts) {
  const auto readDirFailed = [&](platform::Status st) {
    log::Print(kMsgReadDirFailed);
    reply = FailureResp(ErrInternalError);
    reply.HttpErrorMessage = kMsgReadDirFailed;
    return st;
  };
  // A call that finds nothing waiting claims and removes nothing, so it answers without queueing
  // behind other calls for the collection turn. Files another collection holds sit in the claim
  // folder, which then shows in the listing and sends this call to wait for its turn.
  switch (auto probe = probeSpool(opts.spool_dir, opts.watch); probe.found) {
    case Found::Failed: return readDirFailed(std::move(probe.status));
    case Found::Nothing:
      log::Print(kMsgNoTelemetry);
      reply = SuccessResp();
      return {};
    case Found::Something: break;
  }
  auto pending = std::make_shared<Pending>();
  pending->turn = std::make_unique<Turn>();
  SpoolList& list = pending->list;
  TelemetryData data;
  if (auto st = readDir(list, opts.spool_dir); !st) return readDirFailed(std::move(st));
  if (list.entries.empty()) {
    log::Print(kMsgNoTelemetry);
    reply = SuccessResp();
    return {};
  }
  data.head_room = headRoomGuess(opts);
  consolidateJson(data, list, opts.max_document);
  data.GUID = opts.server_guid;
  data.Timestamp = platform::clock::Format(opts.now());
  if (data.GUID.empty()) {
    log::Print(kMsgProcessingFailed);
    reply = FailureResp(ErrInternalError);
    reply.HttpErrorMessage = kMsgProcessingFailed;
    return {};
  }
  // Laying out validated content cannot fail, so the encoding failure of the outcomes has no path.
  reply = SuccessResp();
  reply.JsonBytes = encodeTelemetryData(data);
  // The files go only once the caller has them; until then no other collection starts.
  after_send = [pending](bool delivered) { pending->finish(delivered); };
  return {};
}

platform::Status GetTelemetry(RPCResp& reply, const CollectOptions& opts) {
  AfterSend after_send;
  auto st = GetTelemetry(reply, after_send, opts);
  if (after_send) after_send(true);
  return st;
}

}  // namespace telemetry::agent
