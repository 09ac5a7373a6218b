#pragma once
// Telemetry collection: the spool directory's valid documents gathered into one TelemetryData
// document for the caller of Handler.GetTelemetryHandler, and the listed files removed. Runs in
// the daemon telemetry-agent.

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
#include "telemetry/rpc/records.h"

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
// The largest document built whole in memory; larger ones are sent as they are laid out.
inline constexpr size_t kKeepWhole = 8 << 20;
// Of a larger one, the accepted files' bytes are kept from measuring for sending, so that a small
// file, which costs mostly its opening, is not opened twice; they and the listing stay within this.
inline constexpr size_t kKeepRead = 8 << 20;

struct CollectOptions {
  std::string spool_dir = kSpoolDir;  // with its final slash: paths are the directory and a name
  std::string server_guid;            // the process-wide serverGUID
  std::function<platform::clock::Instant()> now = platform::clock::Now;
  size_t max_document = kMaxDocument;  // document and the spool file being read, together
  ClaimPlace* claims = nullptr;        // spool_dir's; required
  // A larger document is not held whole: it is measured, then laid out again as the reply is
  // sent, from files' bytes kept within keep_read or read again.
  size_t keep_whole = kKeepWhole;
  size_t keep_read = kKeepRead;
  std::function<void()> between_passes;  // tests: runs between measuring and sending
};

// The document being built. The accepted files are not kept as a list: each goes straight into
// the document's layout, so a collection holds the document and one spool file at a time.
struct TelemetryData {
  std::string GUID;
  std::string Timestamp;
  std::string layout;    // room for the head, then the "Telemetry" elements laid out
  size_t head_room = 0;  // bytes kept free at the front of layout
  size_t accepted = 0;   // elements in layout
  bool streamed = false;  // layout was not kept: the elements are laid out again as they are sent
  uint64_t elements = 0;  // bytes of the elements with their frames, kept or not
};

// Checks that a spool file decodes as a TelemetryInfoFormat (one JSON text, null or an object
// whose "YAVService" is a string or null and whose "timestamp" is null or a 64-bit integer) and
// lays it out as the document element it becomes, appending to out, which may not grow past
// max_size (json::Errc::LayoutTooLarge). On failure, out is unchanged.
[[nodiscard]] platform::Status AppendTelemetryInfo(std::string& out, std::string_view content,
                                                   size_t max_size = SIZE_MAX);
// The same checks, and the length AppendTelemetryInfo would append to a string of size_before
// bytes, without keeping the layout.
[[nodiscard]] platform::Result<size_t> MeasureTelemetryInfo(std::string_view content, size_t size_before,
                                                            size_t max_size = SIZE_MAX);

// The finished document, moved out of data.
[[nodiscard]] std::string encodeTelemetryData(TelemetryData& data);

// Steps 2 to 10 of Handler.GetTelemetryHandler: fills reply, or returns the error whose text is
// all the caller sees. The files handed over are removed only when after_send, which this sets,
// learns the reply was delivered (from any thread, at any later time); until then they stay
// claimed by this collection, and other collections go on with the rest.
[[nodiscard]] platform::Status GetTelemetry(RPCResp& reply, AfterSend& after_send, const CollectOptions& opts = {});

// The same for callers without a connection (tools, tests): the reply counts as delivered as soon
// as it is built, so the document is always built whole.
[[nodiscard]] platform::Status GetTelemetry(RPCResp& reply, const CollectOptions& opts = {});

}  // namespace telemetry::agent
