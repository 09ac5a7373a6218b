#include "telemetry/rpc/rpc_service.h"

#include <condition_variable>
#include <mutex>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/memory/memory.h"
#include "platform/netrpc/protocol.h"
#include "platform/netrpc/server.h"
#include "telemetry/rpc/callers.h"
#include "telemetry/rpc/codec.h"
#include "telemetry/rpc/methods.h"

namespace telemetry::agent {
namespace gob = platform::gob;
namespace netrpc = platform::netrpc;

static_assert(kMaxReplyMessage == netrpc::kMaxReplyMessage, "callers take replies up to the RPC client's bound");

namespace {

constexpr std::chrono::seconds kQuietBeforeTrim{3};

// Adapts one row of the table: a fresh zero reply per call, as Go's server hands out, and the
// body's after_send, if it set one, told whether the reply was delivered.
template <class Arg>
netrpc::Method method(const Handler& handler, const Method<Arg>& row) {
  const Handler::Call* call = handler.Find(row.name);
  return netrpc::Method{
      std::string(row.name), &row.argType(), row.argGoName, &RPCRespType(), kRPCRespGoName,
      [call, name = row.name](const gob::Value& arg) -> platform::Result<netrpc::Reply> {
        if (!call) return platform::fail(fmt::format("{}.{} is not served here", kServiceName, name));
        RPCResp reply;
        AfterSend after_send;
        if (auto st = (*call)(arg, reply, after_send); !st) return std::unexpected(st.error());
        netrpc::Reply r(ToValue(std::move(reply)), std::move(after_send));
        r.body = std::move(reply.JsonPieces);  // ToValue left it
        return r;
      },
      row.waitsOnNetwork};
}

std::vector<netrpc::Method> methods(const Handler& handler) {
  return std::apply([&](const auto*... row) { return std::vector<netrpc::Method>{method(handler, *row)...}; },
                    kMethods);
}

// The debug page's line on the diagnostics, known once the server listens.
class DiagnosticsNote {
 public:
  void Set(const platform::Status& st) {
    std::lock_guard lock(mu_);
    note_ = fmt::format("{}{}", kDiagnosticsNote,
                        st ? std::string(kDiagnosticsAvailable) : fmt::format("{}{}", kDiagnosticsUnavailable, st.error().text()));
  }
  [[nodiscard]] std::string Get() const {
    std::lock_guard lock(mu_);
    return note_;
  }

 private:
  mutable std::mutex mu_;
  std::string note_;
};

// Without a list of callers (tests), every caller is served and the page is as Go's.
netrpc::Admission admissionOf(Callers* callers, const DiagnosticsNote& diagnostics) {
  if (callers == nullptr) return {};
  return netrpc::Admission{
      .quick = [callers](std::optional<uint32_t> uid) { return callers->Quick(uid); },
      .decide = [callers](std::optional<uint32_t> uid) { return callers->Decide(uid); },
      .notes =
          [callers, &diagnostics] {
            std::vector<std::string> notes = callers->Notes();
            if (auto d = diagnostics.Get(); !d.empty()) notes.insert(notes.begin(), std::move(d));
            return notes;
          },
      .changes = callers->ChangesFd(),
      .changed = [callers] { return callers->Changed(); },
  };
}

// Said once, as the service starts: what the agent cannot promise without the diagnostics.
void announceDiagnostics(const platform::Status& st, Callers* callers) {
  if (st) return;
  if (callers != nullptr) callers->WithoutDiagnostics();
  const bool listed = callers != nullptr && callers->Listed();
  const std::string path = callers != nullptr ? callers->Path() : std::string(kCallersPath);
  platform::log::Printf(kNoDiagnosticsLog, st.error().text(),
                        fmt::format(fmt::runtime(listed ? kNoDiagnosticsListed : kNoDiagnosticsUnlisted), path));
}

}  // namespace

void setUpRPCServer(const Handler& handler, const RPCServerOptions& options) {
  DiagnosticsNote diagnostics;  // outlives the server, whose debug page reads it
  netrpc::Server server(netrpc::Limits{}, admissionOf(options.callers, diagnostics));
  auto registered = server.Register(kServiceName, methods(handler));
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
  diagnostics.Set(server.Diagnostics());
  announceDiagnostics(server.Diagnostics(), options.callers);
  // A burst of callers leaves its freed memory inside the heap: once the calls have stood still
  // for a few seconds it goes back to the system, once for each quiet spell.
  server.OnQuiet(kQuietBeforeTrim, platform::memory::TrimHeap);
  if (options.on_listening) options.on_listening(server);
  std::stop_callback stopping(options.stop, [&server] { server.Stop(); });
  server.Serve();
}

}  // namespace telemetry::agent
