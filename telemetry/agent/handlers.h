#pragma once
// Bodies of the RPC methods that change what the agent stored or announced, and the prologue
// every method begins with.

#include <functional>
#include <memory>
#include <string>

#include "platform/error/error.h"
#include "platform/log/log.h"
#include "telemetry/rpc/records.h"

namespace telemetry::agent {

// Points the logger at the file now at the log path for the call, re-opening it when it was
// rotated away or deleted (and keeping the open one otherwise); the logger keeps the handle, so
// lines of other threads keep reaching the file after the call returns.
class CallPrologue {
 public:
  explicit CallPrologue(const std::string& log_file);

 private:
  std::shared_ptr<platform::log::Output> handle_;  // released when the call returns
};

[[nodiscard]] std::string FormatV(const OptInReq& req);

// Stores the new opt-in, keeping the GUID; the whole read-modify-write holds the file's lock.
void TelemetryOptIn(const OptInReq& req, RPCResp& reply, const std::string& conf_path);

using RegisterFn = std::function<platform::Result<std::string>(const std::string& addr, const std::string& port)>;

inline constexpr const char* kPortUpdateSupersededLog = "agent config - superseded by a newer port update";

// Registers again when the reported port is a port number and differs from the announced one;
// any other port is logged and ignored. Overlapping updates are taken one at a time so agentPort
// always names the port last announced successfully; of those waiting, only the newest registers
// and the older ones return at once, logged as superseded.
void UpdateAgentPort(const AgtQorInfo& info, const RegisterFn& register_agent);

}  // namespace telemetry::agent
