#include "telemetry/rpc/rpc_service.h"

#include <condition_variable>
#include <mutex>

#include "platform/log/log.h"
#include "platform/netrpc/protocol.h"
#include "platform/netrpc/server.h"
#include "telemetry/rpc/codec.h"

namespace telemetry::agent {
namespace gob = platform::gob;
namespace netrpc = platform::netrpc;

static_assert(kMaxReplyMessage == netrpc::kMaxReplyMessage, "callers take replies up to the RPC client's bound");

namespace {

template <class Arg>
using Body = platform::Status (Handler::*)(const Arg&, RPCResp&);
template <class Arg>
using HandingBody = platform::Status (Handler::*)(const Arg&, RPCResp&, AfterSend&);

// Adapts one Handler method: a fresh zero reply per call, as Go's server hands out, and the
// method's after_send, if it set one, told whether the reply was delivered.
template <class Arg>
netrpc::Method method(Handler& handler, const char* name, HandingBody<Arg> body, const gob::Type& arg_type,
                      const char* arg_name, Arg (*from)(const gob::Value&)) {
  return netrpc::Method{
      name, &arg_type, arg_name, &RPCRespType(), kRPCRespGoName,
      [&handler, body, from](const gob::Value& arg) -> platform::Result<netrpc::Reply> {
        RPCResp reply;
        AfterSend after_send;
        if (auto st = (handler.*body)(from(arg), reply, after_send); !st) return std::unexpected(st.error());
        return netrpc::Reply(ToValue(std::move(reply)), std::move(after_send));
      }};
}

template <class Arg>
netrpc::Method method(Handler& handler, const char* name, Body<Arg> body, const gob::Type& arg_type,
                      const char* arg_name, Arg (*from)(const gob::Value&)) {
  return netrpc::Method{name, &arg_type, arg_name, &RPCRespType(), kRPCRespGoName,
                        [&handler, body, from](const gob::Value& arg) -> platform::Result<netrpc::Reply> {
                          RPCResp reply;
                          if (auto st = (handler.*body)(from(arg), reply); !st) return std::unexpected(st.error());
                          return netrpc::Reply(ToValue(std::move(reply)));
                        }};
}

}  // namespace

void setUpRPCServer(Handler& handler, const RPCServerOptions& options) {
  netrpc::Server server;
  auto registered = server.Register(
      kServiceName,
      {method<GetHealthReq>(handler, "GetTelemetryHandler", &Handler::GetTelemetryHandler, GetHealthReqType(),
                            kGetHealthReqGoName, &GetHealthReqFrom),
       method<OptInReq>(handler, "TelemetryOptInHandler", &Handler::TelemetryOptInHandler, OptInReqType(),
                        kOptInReqGoName, &OptInReqFrom),
       method<AgtQorInfo>(handler, "UpdateAgentConfig", &Handler::UpdateAgentConfig, AgtQorInfoType(),
                          kAgtQorInfoGoName, &AgtQorInfoFrom)});
  if (!registered) {
    platform::log::Printf(kRegisterFailedLog, registered.error().text());
    return;
  }

  // Every loopback address or none, so that no other process answers a caller in the agent's
  // name. Until the port can be had on all of them, try again after a pause; the first failure
  // is logged, its cause first.
  std::mutex mu;
  std::condition_variable_any wake;
  bool logged = false;
  for (;;) {
    if (options.stop.stop_requested()) return;
    auto listening = server.Listen(options.addresses, options.port);
    if (listening) break;
    if (!logged) {
      platform::log::Printf("{}", listening.error().text());
      platform::log::Printf(kOpenPortFailedLog, options.port);
      logged = true;
    }
    std::unique_lock lock(mu);
    wake.wait_for(lock, options.stop, options.retry_pause, [] { return false; });
  }
  platform::log::Printf(kStartingLog, options.port);
  if (options.on_listening) options.on_listening(server);
  std::stop_callback stopping(options.stop, [&server] { server.Stop(); });
  server.Serve();
}

}  // namespace telemetry::agent
