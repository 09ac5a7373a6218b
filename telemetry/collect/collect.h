#pragma once
// Telemetry collection: the spool directory's valid documents gathered into one TelemetryData
// document for the caller of Handler.GetTelemetryHandler, and the listed files removed. Runs in
// the daemon telemetry-agent.

#include <chrono>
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
#include "telemetry/collect/claims.h"
#include "telemetry/collect/document.h"
#include "telemetry/rpc/records.h"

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
  size_t max_document = kMaxDocument;
  size_t memory = kSpoolMemory;  // of the document, held in memory; the rest is spooled to a file
  // How long after its last write a file that fails validation is taken to be still written.
  std::chrono::nanoseconds still_written = std::chrono::seconds(10);
  ClaimPlace* claims = nullptr;  // spool_dir's; required
};

// Steps 2 to 10 of Handler.GetTelemetryHandler: fills reply, or returns the error whose text is
// all the caller sees. The files handed over are removed only when after_send, which this sets,
// learns the reply was delivered (from any thread, at any later time); until then they stay
// claimed by this collection, and other collections go on with the rest.
[[nodiscard]] platform::Status GetTelemetry(RPCResp& reply, AfterSend& after_send, const CollectOptions& opts = {});

// The same for callers without a connection (tools, tests): the document is read into JsonBytes,
// and the reply counts as delivered at once.
[[nodiscard]] platform::Status GetTelemetry(RPCResp& reply, const CollectOptions& opts = {});

}  // namespace telemetry::agent
