#pragma once
// The RPC records as gob describes them (the callers are Go programs), and their conversions;
// for the daemon telemetry-agent and for telemetry-agentctl.

#include "platform/gob/gob.h"
#include "telemetry/rpc/records.h"

namespace telemetry::agent {

// Go's names of the argument and reply types, as the debug page shows them.
inline constexpr const char* kGetHealthReqGoName = "main.GetHealthReq";
inline constexpr const char* kOptInReqGoName = "main.OptInReq";
inline constexpr const char* kAgtQorInfoGoName = "main.AgtQorInfo";
inline constexpr const char* kRPCRespGoName = "*main.RPCResp";

const platform::gob::Type& RPCRespType();  // HttpErrorCode travels as a string, HttpOrigErr as an interface
const platform::gob::Type& GetHealthReqType();
const platform::gob::Type& OptInReqType();
const platform::gob::Type& AgtSpecInfoType();
const platform::gob::Type& AgtQorInfoType();

// JsonBytes is moved, not copied: documents can be large.
[[nodiscard]] platform::gob::Value ToValue(RPCResp&& resp);
[[nodiscard]] platform::gob::Value ToValue(const GetHealthReq& req);
[[nodiscard]] platform::gob::Value ToValue(const OptInReq& req);
[[nodiscard]] platform::gob::Value ToValue(const AgtQorInfo& info);

[[nodiscard]] RPCResp RPCRespFrom(platform::gob::Value&& v);
[[nodiscard]] GetHealthReq GetHealthReqFrom(const platform::gob::Value& v);
[[nodiscard]] OptInReq OptInReqFrom(const platform::gob::Value& v);
[[nodiscard]] AgtQorInfo AgtQorInfoFrom(const platform::gob::Value& v);

}  // namespace telemetry::agent
