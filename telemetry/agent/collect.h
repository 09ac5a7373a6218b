#pragma once
// Telemetry collection: the spool directory's valid documents gathered into one TelemetryData
// document for the caller of Handler.GetTelemetryHandler, and the listed files removed.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/error/error.h"
#include "telemetry/agent/records.h"

namespace telemetry::agent {

inline constexpr const char* kSpoolDir = "/var/opt/ostrel/telemetry/data/";

// Texts the caller or the log sees.
inline constexpr std::string_view kMsgReadDirFailed = "Error in reading the direcotry or no json file found";
inline constexpr std::string_view kMsgNoTelemetry = "No telemetry file available";
inline constexpr std::string_view kMsgProcessingFailed = "Error in processing json";
inline constexpr std::string_view kMsgMarshalFailed = "Error while Marshal the response";

struct CollectOptions {
  std::string spool_dir = kSpoolDir;  // with its final slash: paths are the directory and a name
  std::string server_guid;            // the process-wide serverGUID
  std::function<platform::clock::Instant()> now = platform::clock::Now;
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

// Spool paths in listing order, and whether each may be removed after the call.
struct SpoolList {
  std::vector<std::string> paths;
  std::vector<bool> removable;  // false for files that could not be read: never delivered, kept
  uint64_t total_size = 0;      // of the regular files at listing time: sizes the document up front
  size_t largest = 0;
};

// Lists the spool directory (directories skipped, links and other kinds kept).
[[nodiscard]] platform::Status readDir(SpoolList& list, const std::string& spool_dir);

// Reads and validates each path, appending the accepted documents to data.
void consolidateJson(TelemetryData& data, SpoolList& list);

// Checks that a spool file decodes as a TelemetryInfoFormat (one JSON text, null or an object
// whose "YAVService" is a string or null and whose "timestamp" is null or a 64-bit integer) and
// lays it out as the document element it becomes, appending to out. On failure, out is unchanged.
[[nodiscard]] platform::Status AppendTelemetryInfo(std::string& out, std::string_view content);

// The finished document, moved out of data.
[[nodiscard]] std::string encodeTelemetryData(TelemetryData& data);

// Removes every removable path, logging each failure.
void removeJson(const SpoolList& list);

// Steps 2 to 10 of Handler.GetTelemetryHandler: fills reply, or returns the error whose text is
// all the caller sees. Overlapping calls run one after the other.
[[nodiscard]] platform::Status GetTelemetry(RPCResp& reply, const CollectOptions& opts = {});

}  // namespace telemetry::agent
