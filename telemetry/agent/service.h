#pragma once
// The daemon's service for the RPC callers: each method opens with the call prologue, then runs its
// body.

#include <memory>
#include <string>

#include "telemetry/agent/handlers.h"
#include "telemetry/collect/collect.h"
#include "telemetry/rpc/handler.h"
#include "telemetry/rpc/methods.h"

namespace telemetry::agent {

struct ServicePaths {
  std::string logFile;
  std::string telemetryConf;
  std::string spoolDir;
  std::string claimDir;  // beside the spool folder, on its file system
};

// Gives each method of the table (telemetry/rpc/methods.h) its body.
class AgentService final : public Handler {
 public:
  AgentService(ServicePaths paths, RegisterFn register_agent);

 private:
  [[nodiscard]] platform::Status GetTelemetryHandler(const GetHealthReq& req, RPCResp& reply, AfterSend& after_send);
  [[nodiscard]] platform::Status TelemetryOptInHandler(const OptInReq& req, RPCResp& reply);
  [[nodiscard]] platform::Status UpdateAgentConfig(const AgtQorInfo& info, RPCResp& reply);

  ServicePaths paths_;
  RegisterFn register_;
  std::unique_ptr<ClaimPlace> claims_;
};

}  // namespace telemetry::agent
