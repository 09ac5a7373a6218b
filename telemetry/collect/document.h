#pragma once
// The document a collection builds (internal to telemetry/collect): the frame around each element
// and the head, which goes in front of the elements once the time is known.

#include <cstddef>
#include <string_view>

#include "telemetry/collect/collect.h"

namespace telemetry::agent {

// The element frame around each embedded document, at the depths of the document's layout.
inline constexpr std::string_view kFirstElement = "[\n        {\n            \"ServiceTelemetryInfo\": ";
inline constexpr std::string_view kNextElement = ",\n        {\n            \"ServiceTelemetryInfo\": ";
inline constexpr std::string_view kElementEnd = "\n        }";
// Room kept in front of the first element for the head, before its likely size is known.
inline constexpr size_t kHeadRoom = 512;

// The document's head goes in front of the laid-out elements once the time is known; room of its
// likely size is kept, so that in most calls nothing moves. The time text varies in length (the
// fraction drops trailing zeros), so the guess assumes a full fraction; a miss costs one move.
[[nodiscard]] size_t HeadRoomGuess(const CollectOptions& opts);

}  // namespace telemetry::agent
