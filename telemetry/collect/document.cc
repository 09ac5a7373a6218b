#include "telemetry/collect/document.h"

#include <string>

#include "platform/json/json.h"

namespace telemetry::agent {
namespace json = platform::json;

std::string DocumentHead(const TelemetryData& data) {
  std::string head = "{\n    \"ServerGUID\": ";
  json::AppendQuoted(head, data.GUID);
  head += ",\n    \"Timestamp\": ";
  json::AppendQuoted(head, data.Timestamp);
  head += ",\n    \"Telemetry\": ";
  return head;
}

std::string_view DocumentEnd(const TelemetryData& data) { return data.accepted == 0 ? "null\n}" : "\n    ]\n}"; }

size_t FrameRoom(const std::string& server_guid) {
  // A time text is at most about 80 bytes (full fraction, a long zone name, a long uptime).
  return DocumentHead({.GUID = server_guid, .Timestamp = std::string(128, 'x')}).size() + 64;
}

}  // namespace telemetry::agent
