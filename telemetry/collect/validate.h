#pragma once
// Validation of one spool file (internal to telemetry/collect), in the same pass that lays it out
// as an element of the document.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace telemetry::agent {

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

}  // namespace telemetry::agent
