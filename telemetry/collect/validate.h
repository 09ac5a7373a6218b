#pragma once
// Validation of one spool file (internal to telemetry/collect), in the same pass that lays it out
// as an element of the document.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace telemetry::agent {

// Checks that a spool file decodes as a TelemetryInfoFormat (one JSON text, null or an object
// whose "YAVService" is a string or null and whose "timestamp" is null or a 64-bit integer) and
// lays it out as the document element it becomes, appending to out, which may not grow past
// max_size (json::Errc::LayoutTooLarge). With a drain, out is handed to it in pieces as it grows
// (json::RawLayout). On failure, out is unchanged, or emptied when a drain took part of it.
[[nodiscard]] platform::Status AppendTelemetryInfo(std::string& out, std::string_view content,
                                                   size_t max_size = SIZE_MAX,
                                                   std::function<platform::Status(std::string_view)> drain = {});

}  // namespace telemetry::agent
