#pragma once
// Telemetry collection: the spool directory's valid documents gathered into one TelemetryData
// document for the caller of Handler.GetTelemetryHandler, and the listed files removed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/error/error.h"
#include "platform/files/files.h"
#include "platform/files/path_watch.h"
#include "telemetry/agent/records.h"

namespace telemetry::agent {

inline constexpr const char* kSpoolDir = "/var/opt/ostrel/telemetry/data/";

// Texts the caller or the log sees.
inline constexpr std::string_view kMsgReadDirFailed = "Error in reading the direcotry or no json file found";
inline constexpr std::string_view kMsgNoTelemetry = "No telemetry file available";
inline constexpr std::string_view kMsgProcessingFailed = "Error in processing json";
inline constexpr std::string_view kMsgMarshalFailed = "Error while Marshal the response";

// The largest document a collection builds: the reply record around it must still fit the largest
// reply message a caller takes.
inline constexpr size_t kMaxDocument = kMaxReplyMessage - 4096;

// Files are claimed by moving them here (inside the spool folder, so on the same file system)
// before they are read; what a stopped agent leaves here is delivered first by the next call.
// Created when there are files to claim, and removed again once a collection has left it empty.
inline constexpr std::string_view kClaimDir = ".claimed";

// What a long-running agent knows of its spool folder between calls: that a listing found nothing
// to collect, and that nothing has been added since. A call on an idle spool folder then answers
// without listing it.
class SpoolWatch {
 public:
  explicit SpoolWatch(const std::string& spool_dir) : folder_(spool_dir, platform::files::PathWatch::Watch::Entries) {}
  // A mark to take before listing; the folder is known empty when it is the mark of an empty listing.
  [[nodiscard]] uint64_t Mark() { return folder_.Mark(); }
  [[nodiscard]] bool KnownEmpty(uint64_t mark) const { return mark == empty_mark_.load(std::memory_order_acquire); }
  // A listing after mark found nothing to collect. An older mark stored late only costs a listing:
  // any change since moved the count past it.
  void FoundEmpty(uint64_t mark) { empty_mark_.store(mark, std::memory_order_release); }

 private:
  platform::files::PathWatch folder_;
  std::atomic<uint64_t> empty_mark_{0};  // marks start at 1
};

struct CollectOptions {
  std::string spool_dir = kSpoolDir;  // with its final slash: paths are the directory and a name
  std::string server_guid;            // the process-wide serverGUID
  std::function<platform::clock::Instant()> now = platform::clock::Now;
  size_t max_document = kMaxDocument;  // document and the spool file being read, together
  SpoolWatch* watch = nullptr;         // for spool_dir; without one every call lists the folder
};

// The document being built. The accepted files are not kept as a list: each goes straight into
// the document's layout, so a collection holds the document and one spool file at a time.
struct TelemetryData {
  std::string GUID;
  std::string Timestamp;
  std::string layout;    // room for the head, then the "Telemetry" elements laid out
  size_t head_room = 0;  // bytes kept free at the front of layout
  size_t accepted = 0;   // elements in layout
};

// What becomes of a listed entry in one call.
enum class Fate {
  Listed,  // not taken: a claimed one goes back to the spool folder at the end of the call
  Taken,   // claimed and read (accepted or invalid): removed once the caller has the reply
};

struct SpoolEntry {
  std::string name;      // the same in the spool folder and in the claim folder
  bool claimed = false;  // in the claim folder (left there by an earlier run, or claimed now)
  uint64_t size = 0;     // at listing time, regular files only
  uint64_t inode = 0;    // with size and mtime_ns: which version of the file was listed
  int64_t mtime_ns = 0;
  Fate fate = Fate::Listed;
};

// Entries in delivery order: claimed leftovers first, then the spool folder's in listing order.
struct SpoolList {
  std::string spool_dir;  // with its final slash
  std::string claim_dir;  // with its final slash
  // Held open for the whole call: the claim folder is found by its path once, and never again.
  // No claim folder when the spool folder had nothing to claim and no claim folder.
  std::optional<platform::files::Dir> spool, claim;
  std::vector<SpoolEntry> entries;
  uint64_t largest = 0;
  [[nodiscard]] std::string spoolPath(const SpoolEntry& e) const { return spool_dir + e.name; }
  [[nodiscard]] std::string claimPath(const SpoolEntry& e) const { return claim_dir + e.name; }
};

// Lists the spool folder (directories skipped, links and other kinds kept) after what the claim
// folder holds.
[[nodiscard]] platform::Status readDir(SpoolList& list, const std::string& spool_dir);

// Claims, reads and validates each entry, appending the accepted documents to data, as long as
// the document stays within max_document.
void consolidateJson(TelemetryData& data, SpoolList& list, size_t max_document = kMaxDocument);

// Checks that a spool file decodes as a TelemetryInfoFormat (one JSON text, null or an object
// whose "YAVService" is a string or null and whose "timestamp" is null or a 64-bit integer) and
// lays it out as the document element it becomes, appending to out, which may not grow past
// max_size (json::kLayoutTooLarge). On failure, out is unchanged.
[[nodiscard]] platform::Status AppendTelemetryInfo(std::string& out, std::string_view content,
                                                   size_t max_size = SIZE_MAX);

// The finished document, moved out of data.
[[nodiscard]] std::string encodeTelemetryData(TelemetryData& data);

// Removes every taken entry from the claim folder, logging each failure.
void removeJson(const SpoolList& list);

// Steps 2 to 10 of Handler.GetTelemetryHandler: fills reply, or returns the error whose text is
// all the caller sees. The files handed over are removed only when after_send, which this sets,
// learns the reply was delivered; until then no other collection starts.
[[nodiscard]] platform::Status GetTelemetry(RPCResp& reply, AfterSend& after_send, const CollectOptions& opts = {});

// The same for callers without a connection (tools, tests): the reply counts as delivered as soon
// as it is built.
[[nodiscard]] platform::Status GetTelemetry(RPCResp& reply, const CollectOptions& opts = {});

}  // namespace telemetry::agent
