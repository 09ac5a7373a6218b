#pragma once
// The service the RPC callers reach: each method opens with the call prologue, then runs its body.

#include <memory>
#include <string>

#include "telemetry/agent/handlers.h"
#include "telemetry/collect/collect.h"
#include "telemetry/rpc/rpc_service.h"

namespace telemetry::agent {

struct ServicePaths {
  std::string logFile;
  std::string telemetryConf;
  std::string spoolDir;
  std::string claimDir;  // beside the spool folder, on its file system
};

class AgentService final : public Handler {
 public:
  AgentService(ServicePaths paths, RegisterFn register_agent)
      : paths_(std::move(paths)),
        register_(std::move(register_agent)),
        claims_(std::make_unique<ClaimPlace>(paths_.claimDir, paths_.spoolDir)) {}
  [[nodiscard]] platform::Status GetTelemetryHandler(const GetHealthReq& req, RPCResp& reply,
                                                     AfterSend& after_send) override;
  [[nodiscard]] platform::Status TelemetryOptInHandler(const OptInReq& req, RPCResp& reply) override;
  [[nodiscard]] platform::Status UpdateAgentConfig(const AgtQorInfo& info, RPCResp& reply) override;

 private:
  ServicePaths paths_;
  RegisterFn register_;
  std::unique_ptr<ClaimPlace> claims_;
};

}  // namespace telemetry::agent
