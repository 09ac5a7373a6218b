#pragma once
// The methods of the service "Handler", one row each: the name Go callers call, and the argument
// record with the Go name and gob description its codec gives it. A method is added here, in a
// row and in kMethods, and served where the daemon gives each method its body
// (telemetry/agent/service.cc). Every method replies with an RPCResp.

#include <string_view>
#include <tuple>

#include "platform/gob/gob.h"
#include "telemetry/rpc/codec.h"
#include "telemetry/rpc/records.h"

namespace telemetry::agent {

template <class Arg>
struct Method {
  std::string_view name;  // after "Handler."
  const char* argGoName;  // as the debug page shows it
  const platform::gob::Type& (*argType)();
  Arg (*argFrom)(const platform::gob::Value&);
  bool waitsOnNetwork = false;  // for minutes: served on threads of its own
};

inline constexpr Method<GetHealthReq> kGetTelemetryHandler{"GetTelemetryHandler", kGetHealthReqGoName,
                                                           &GetHealthReqType, &GetHealthReqFrom};
inline constexpr Method<OptInReq> kTelemetryOptInHandler{"TelemetryOptInHandler", kOptInReqGoName, &OptInReqType,
                                                         &OptInReqFrom};
inline constexpr Method<AgtQorInfo> kUpdateAgentConfig{"UpdateAgentConfig", kAgtQorInfoGoName, &AgtQorInfoType,
                                                       &AgtQorInfoFrom, true};  // registers again

// Every method the service registers, served or not.
inline constexpr std::tuple kMethods{&kGetTelemetryHandler, &kTelemetryOptInHandler, &kUpdateAgentConfig};

}  // namespace telemetry::agent
