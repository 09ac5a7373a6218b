#include "telemetry/collect/document.h"

#include <string>

#include "platform/clock/clock.h"
#include "platform/json/json.h"

namespace telemetry::agent {
namespace json = platform::json;

namespace {

void appendHead(std::string& head, const std::string& guid, const std::string& timestamp) {
  head += "{\n    \"ServerGUID\": ";
  json::AppendQuoted(head, guid);
  head += ",\n    \"Timestamp\": ";
  json::AppendQuoted(head, timestamp);
  head += ",\n    \"Telemetry\": ";
}

}  // namespace

size_t HeadRoomGuess(const std::string& server_guid, platform::clock::Instant now) {
  now.nanoseconds = 123456789;
  std::string head;
  appendHead(head, server_guid, platform::clock::Format(now));
  return head.size();
}

std::string DocumentHead(const TelemetryData& data) {
  std::string head;
  appendHead(head, data.GUID, data.Timestamp);
  return head;
}

std::string_view DocumentEnd(const TelemetryData& data) { return data.accepted == 0 ? "null\n}" : "\n    ]\n}"; }

std::string encodeTelemetryData(TelemetryData& data) {
  std::string head;
  appendHead(head, data.GUID, data.Timestamp);
  std::string& doc = data.layout;
  if (doc.size() < data.head_room) doc.resize(data.head_room);
  if (head.size() <= data.head_room) {
    const size_t skip = data.head_room - head.size();
    doc.replace(skip, head.size(), head);
    doc.erase(0, skip);
  } else {
    doc.replace(0, data.head_room, head);
  }
  doc.append(DocumentEnd(data));
  data.head_room = 0;
  return std::move(doc);
}

}  // namespace telemetry::agent
