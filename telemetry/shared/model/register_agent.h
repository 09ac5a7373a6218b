#pragma once
// The registration request and answer exchanged with the telemetry server by the helper
// telemetry-agent-net.

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace telemetry::model {

struct RegisterAgentReq {
  std::string Name;  // "name"
  std::string Host;  // "host"
  std::string GUID;  // "guid"
};

struct RegisterAgentResp {
  std::string OptIn;  // "opt-in"
};

// Compact JSON, keys in the order name, host, guid, all always present.
[[nodiscard]] std::string Marshal(const RegisterAgentReq& req);

// The record with its field names, as log lines show it: {Name:n Host:h GUID:g}.
[[nodiscard]] std::string FormatPlusV(const RegisterAgentReq& req);

// Decodes an answer body into resp. The key matches regardless of letter case; null, a missing key
// or a null body leave OptIn as it is.
[[nodiscard]] platform::Status Unmarshal(std::string_view body, RegisterAgentResp& resp);

}  // namespace telemetry::model
