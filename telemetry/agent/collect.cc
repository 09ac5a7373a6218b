#include "telemetry/agent/collect.h"

#include <charconv>
#include <mutex>
#include <optional>

#include "platform/files/files.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace telemetry::agent {
namespace json = platform::json;
namespace log = platform::log;

namespace {

// Serialises whole collections: two overlapping calls would otherwise both list, deliver and
// remove the same files.
std::mutex collectMu;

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
// The document is reserved up front at this multiple of the input, plus the element frames, so it
// never moves while it grows: producers' pretty-printed files re-laid at depth 3 come to about
// 2.3 times their size. Reserved pages that are never written cost no memory. Input that grows
// more (deep nesting of short values) falls back to growing as it goes.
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

platform::Status AppendTelemetryInfo(std::string& out, std::string_view content) {
  const size_t first = content.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (content[first] != '{' && content[first] != 'n')) {
    // Rejected either way; the syntax error, when there is one, is the one to report.
    if (auto st = json::CheckValid(content); !st) return st;
    return platform::fail(json::TypeMismatch(typeWord(topLevelType(content[first])), kRecordQualified));
  }
  std::optional<platform::Error> member_error;
  const size_t mark = out.size();
  auto st = json::AppendRawIndented(out, content, {.depth = kEmbedDepth}, [&](const json::RawMember& m) {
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
  auto entries = platform::files::ListDir(spool_dir);
  if (!entries) {
    log::Printf("failed opening directory: {}, err: {}", spool_dir, entries.error().text());
    return platform::fail(entries.error());
  }
  for (const auto& e : *entries) {
    if (e.type == platform::files::EntryType::Directory) continue;
    list.paths.push_back(spool_dir + e.name);
    list.removable.push_back(true);
    if (e.type == platform::files::EntryType::Regular && e.size > 0) {
      list.total_size += uint64_t(e.size);
      list.largest = std::max(list.largest, size_t(e.size));
    }
  }
  return {};
}

void consolidateJson(TelemetryData& data, SpoolList& list) {
  if (data.layout.empty()) {
    if (data.head_room == 0) data.head_room = kHeadRoom;
    data.layout.assign(data.head_room, ' ');
  }
  std::string& out = data.layout;
  const uint64_t estimate = out.size() + kLayoutGrowth * list.total_size + kElementFrame * list.paths.size() + 4096;
  if (estimate < SIZE_MAX / 2) (void)platform::files::ReserveBulk(out, size_t(estimate));
  // One buffer for every file: memory is allocated and first touched once, for the largest.
  std::string content;
  (void)platform::files::ReserveBulk(content, list.largest + 1);
  for (size_t i = 0; i < list.paths.size(); ++i) {
    const std::string& path = list.paths[i];
    log::Printf("Json file {}", path);
    if (auto read = platform::files::ReadRegularNoFollow(path, content); !read) {
      if (read.error().kind() == platform::files::kNotRegular) {
        logInvalid(path, read.error().text());
      } else {
        // Never delivered, so it stays for a later call.
        log::Printf("Error while reading the json file : {}, err: {}", path, read.error().text());
        list.removable[i] = false;
      }
      continue;
    }
    // Files that grew since the listing, or lay out larger than estimated.
    const size_t want = out.size() + kElementFrame + 2 * content.size() + 4096;
    if (out.capacity() < want && !platform::files::ReserveBulk(out, std::max(want, out.capacity() * 2))) {
      out.reserve(want);
    }
    const size_t mark = out.size();
    out.append(data.accepted == 0 ? kFirstElement : kNextElement);
    if (auto st = AppendTelemetryInfo(out, content); !st) {
      out.resize(mark);
      logInvalid(path, st.error().text());
      continue;
    }
    out.append(kElementEnd);
    ++data.accepted;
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
  for (size_t i = 0; i < list.paths.size(); ++i) {
    if (!list.removable[i]) continue;
    if (auto st = platform::files::Remove(list.paths[i]); !st) {
      log::Printf("Error while removing the json file : {}, err: {}", list.paths[i], st.error().text());
    }
  }
}

platform::Status GetTelemetry(RPCResp& reply, const CollectOptions& opts) {
  std::lock_guard lock(collectMu);
  SpoolList list;
  TelemetryData data;
  if (auto st = readDir(list, opts.spool_dir); !st) {
    log::Print(kMsgReadDirFailed);
    reply = FailureResp(ErrInternalError);
    reply.HttpErrorMessage = kMsgReadDirFailed;
    return st;
  }
  if (list.paths.empty()) {
    log::Print(kMsgNoTelemetry);
    reply = SuccessResp();
    return {};
  }
  data.head_room = headRoomGuess(opts);
  consolidateJson(data, list);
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
  removeJson(list);
  return {};
}

}  // namespace telemetry::agent
