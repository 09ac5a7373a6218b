#pragma once
// The document a collection builds (internal to telemetry/collect): its bounds, the frame around
// each element, and the head, which goes in front of the elements once the time is known.

#include <cstddef>
#include <string>
#include <string_view>

#include "telemetry/rpc/records.h"

namespace telemetry::agent {

// The largest document a collection builds: the reply record around it must still fit the largest
// reply message a caller takes.
inline constexpr size_t kMaxDocument = kMaxReplyMessage - 4096;
// What of a document is held in memory; the rest is spooled to an unnamed file in the claim
// place, so a collection holds this, one spool file and a constant, whatever the document's size.
inline constexpr size_t kSpoolMemory = 8 << 20;

// The document being built. The accepted files are not kept as a list: each goes straight into
// the reply's spool as its element, so a collection holds one spool file at a time.
struct TelemetryData {
  std::string GUID;
  std::string Timestamp;
  size_t accepted = 0;  // elements laid out
};

// The element frame around each embedded document, at the depths of the document's layout.
inline constexpr std::string_view kFirstElement = "[\n        {\n            \"ServiceTelemetryInfo\": ";
inline constexpr std::string_view kNextElement = ",\n        {\n            \"ServiceTelemetryInfo\": ";
inline constexpr std::string_view kElementEnd = "\n        }";
// Nesting level of an embedded document's first line.
inline constexpr int kEmbedDepth = 3;

// The document's head (everything before its first element) and its end.
[[nodiscard]] std::string DocumentHead(const TelemetryData& data);
[[nodiscard]] std::string_view DocumentEnd(const TelemetryData& data);
// Room the head and end can take, with the longest time text: what the elements leave of the bound.
[[nodiscard]] size_t FrameRoom(const std::string& server_guid);

}  // namespace telemetry::agent
