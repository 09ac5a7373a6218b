/*
 * Connects the RPC methods to their bodies, adding the paths, registration function and claim
 * state fixed at construction. A failed collection returns an error status, an opt-in failure
 * travels inside the reply, and a port update reports no outcome.
 */
#include "telemetry/agent/service.h"

#include "telemetry/agent/globals.h"
#include "telemetry/agent/handlers.h"
#include "telemetry/collect/collect.h"

namespace telemetry::agent {

// claims_ is built from paths_, since the parameter has been moved from; paths_ must therefore
// stay declared before claims_.
AgentService::AgentService(ServicePaths paths, RegisterFn register_agent)
    : paths_(std::move(paths)),
      register_(std::move(register_agent)),
      claims_(std::make_unique<ClaimPlace>(paths_.claimDir, paths_.spoolDir)) {
  Serve(kGetTelemetryHandler, this, &AgentService::GetTelemetryHandler);
  Serve(kTelemetryOptInHandler, this, &AgentService::TelemetryOptInHandler);
  Serve(kUpdateAgentConfig, this, &AgentService::UpdateAgentConfig);
}

platform::Status AgentService::GetTelemetryHandler(const GetHealthReq&, RPCResp& reply, AfterSend& after_send) {
  CallPrologue prologue(paths_.logFile);
  CollectOptions opts;
  opts.spool_dir = paths_.spoolDir;
  opts.server_guid = serverGUID;
  // Lent, not given: every call shares the one object the service owns.
  opts.claims = claims_.get();
  return GetTelemetry(reply, after_send, opts);
}

platform::Status AgentService::TelemetryOptInHandler(const OptInReq& req, RPCResp& reply) {
  CallPrologue prologue(paths_.logFile);
  TelemetryOptIn(req, reply, paths_.telemetryConf);
  return {};
}

platform::Status AgentService::UpdateAgentConfig(const AgtQorInfo& info, RPCResp&) {
  CallPrologue prologue(paths_.logFile);
  UpdateAgentPort(info, register_);
  return {};
}

}  // namespace telemetry::agent
