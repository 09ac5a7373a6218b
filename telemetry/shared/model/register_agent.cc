/*
 * Builds the registration request's JSON body and its log form, and reads the opt-in value from
 * the answer.
 */
#include "telemetry/shared/model/register_agent.h"

#include "platform/json/json.h"

namespace telemetry::model {

std::string Marshal(const RegisterAgentReq& req) {
  std::string out;
  // The fixed text takes 31 bytes: three keys of 8 with punctuation, six quotes and the closing
  // brace. Escapes can still make it grow.
  out.reserve(32 + req.Name.size() + req.Host.size() + req.GUID.size());
  out += "{\"name\":";
  platform::json::AppendQuoted(out, req.Name);
  out += ",\"host\":";
  platform::json::AppendQuoted(out, req.Host);
  out += ",\"guid\":";
  platform::json::AppendQuoted(out, req.GUID);
  out += '}';
  return out;
}

std::string FormatPlusV(const RegisterAgentReq& req) {
  return "{Name:" + req.Name + " Host:" + req.Host + " GUID:" + req.GUID + "}";
}

platform::Status Unmarshal(std::string_view body, RegisterAgentResp& resp) {
  const platform::json::Field fields[] = {platform::json::StringField("opt-in", resp.OptIn)};
  return platform::json::Unmarshal(body, "RegisterAgentResp", fields);
}

}  // namespace telemetry::model
