#pragma once
// The records of the RPC service "Handler": its arguments and its one reply. Filled in by the
// daemon telemetry-agent, read by telemetry-agentctl.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/netrpc/body.h"

namespace telemetry::agent {

// The agent port file, and the argument of the port update.
struct AgtSpecInfo {
  std::string AgtPort;  // "agtport"
};
struct AgtQorInfo {
  AgtSpecInfo Asi;  // "Asi"
};

// RPC error codes; the text form is the code itself.
using ErrorCodeT = std::string;
inline constexpr const char* ErrInternalError = "ErrInternalError";
inline constexpr const char* ErrOpeningTelConf = "ErrOpeningTelConf";
inline constexpr const char* ErrUnmarshallingFailed = "ErrUnmarshallingFailed";
inline constexpr const char* ErrMarshallingFailed = "ErrMarshallingFailed";
inline constexpr const char* ErrTelConfigWriteFailed = "ErrTelConfigWriteFailed";

// The reply of every RPC method. HttpOrigErr is never set by the agent, so it has no member here:
// on the wire it is an interface field that is always absent.
struct RPCResp {
  bool Err = false;
  ErrorCodeT HttpErrorCode;
  std::string HttpErrorMessage;
  int64_t HttpRespCode = 0;
  std::string JsonBytes;  // moved in, never copied: documents can be large
  // Or, for a document too large to hold whole (daemon only): its exact size, and its bytes made
  // as the reply is written.
  uint64_t JsonSize = 0;
  std::shared_ptr<platform::netrpc::Body> JsonPieces = {};
};

// The six fixed records every reply starts from.
inline RPCResp SuccessResp() { return RPCResp{false, "", "", 200, {}, 0, {}}; }
inline RPCResp FailureResp(const char* code) { return RPCResp{true, code, "", 500, {}, 0, {}}; }

// The largest reply message telemetry-agentctl takes: the bound of the platform's RPC client
// (rpc_service.cc holds the two together).
inline constexpr size_t kMaxReplyMessage = size_t{1} << 30;

// What a method that hands something over learns once its reply went out: whether every byte
// reached the caller. Called exactly once, possibly on another thread than the method's.
using AfterSend = std::function<void(bool delivered)>;

// Arguments.
struct GetHealthReq {
  uint64_t RunID = 0;
};
struct OptInReq {
  std::string OptInInfo;
};

}  // namespace telemetry::agent
