#pragma once
// The document a collection builds (internal to telemetry/collect): its bounds, the frame around
// each element, and the head, which goes in front of the elements once the time is known.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"
#include "telemetry/rpc/records.h"

namespace telemetry::agent {

// The largest document a collection builds: the reply record around it must still fit the largest
// reply message a caller takes.
inline constexpr size_t kMaxDocument = kMaxReplyMessage - 4096;
// The largest document built whole in memory; larger ones are sent as they are laid out.
inline constexpr size_t kKeepWhole = 8 << 20;
// Of a larger one, the accepted files' bytes are kept from measuring for sending, so that a small
// file, which costs mostly its opening, is not opened twice; they and the listing stay within this.
inline constexpr size_t kKeepRead = 8 << 20;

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

// The element frame around each embedded document, at the depths of the document's layout.
inline constexpr std::string_view kFirstElement = "[\n        {\n            \"ServiceTelemetryInfo\": ";
inline constexpr std::string_view kNextElement = ",\n        {\n            \"ServiceTelemetryInfo\": ";
inline constexpr std::string_view kElementEnd = "\n        }";
// Nesting level of an embedded document's first line.
inline constexpr int kEmbedDepth = 3;
// Room kept in front of the first element for the head, before its likely size is known.
inline constexpr size_t kHeadRoom = 512;

// The document's head goes in front of the laid-out elements once the time is known; room of its
// likely size is kept, so that in most calls nothing moves. The time text varies in length (the
// fraction drops trailing zeros), so the guess assumes a full fraction; a miss costs one move.
[[nodiscard]] size_t HeadRoomGuess(const std::string& server_guid, platform::clock::Instant now);

// The document's head (everything before its first element) and its end.
[[nodiscard]] std::string DocumentHead(const TelemetryData& data);
[[nodiscard]] std::string_view DocumentEnd(const TelemetryData& data);

// The finished document, moved out of data.
[[nodiscard]] std::string encodeTelemetryData(TelemetryData& data);

}  // namespace telemetry::agent
