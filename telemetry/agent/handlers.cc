#include "telemetry/agent/handlers.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "platform/files/files.h"
#include "telemetry/agent/conf.h"
#include "telemetry/agent/globals.h"

namespace telemetry::agent {

namespace plog = platform::log;

CallPrologue::CallPrologue(const std::string& log_file) {
  auto out = plog::ReopenIfMoved(log_file);
  if (!out) {
    plog::PrintRawToStderr("Failed to open log file. " + out.error().text());
    return;
  }
  handle_ = *out;
  plog::SetOutput(handle_);
}

std::string FormatV(const OptInReq& req) { return "{" + req.OptInInfo + "}"; }

namespace {

// Port updates register one at a time. Of the updates waiting for their turn only the newest is
// kept, since it is the one that counts: the older ones are answered at once rather than each
// holding a call thread behind a registration that can take minutes.
class UpdateTurns {
 public:
  // True when this update's turn has come; false when a newer update arrived while it waited.
  bool Wait() {
    std::unique_lock lock(mu_);
    const uint64_t ticket = ++latest_;
    changed_.notify_all();  // an update still waiting is superseded
    changed_.wait(lock, [&] { return !busy_ || latest_ != ticket; });
    if (latest_ != ticket) return false;
    busy_ = true;
    return true;
  }
  void Done() {
    std::lock_guard lock(mu_);
    busy_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  uint64_t latest_ = 0;  // guarded by mu_
  bool busy_ = false;    // guarded by mu_
};

void failWith(RPCResp& reply, const char* code, const char* message) {
  reply = FailureResp(code);
  reply.HttpErrorMessage = message;
}

// Callers' values, and what they stored, reach the log as one line each.
std::string loggable(const OptInReq& req) { return FormatV(OptInReq{plog::EscapeValue(req.OptInInfo)}); }
std::string loggable(const AgtQorInfo& info) {
  return FormatPlusV(AgtQorInfo{AgtSpecInfo{plog::EscapeValue(info.Asi.AgtPort)}});
}
std::string loggable(const TelemetryConf& conf) {
  return FormatPlusV(TelemetryConf{plog::EscapeValue(conf.OptIn), plog::EscapeValue(conf.GUID)});
}

// A decimal port number from 1 to 65535.
bool isPortNumber(std::string_view port) {
  // Digits only, no sign, blank or leading zero: the text is announced as it is, and compared
  // byte for byte with the port announced before.
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

void TelemetryOptIn(const OptInReq& req, RPCResp& reply, const std::string& conf_path) {
  plog::Printf("Received the OptIn change request : {}", loggable(req));
  std::lock_guard lock(TelemetryConfLock());

  auto data = platform::files::ReadFile(conf_path);
  if (!data) {
    constexpr const char* kMessage = "Error while reading the telemetry conf file";
    plog::Printf("{}, err : {}", kMessage, data.error().text());
    return failWith(reply, ErrOpeningTelConf, kMessage);
  }
  TelemetryConf conf;
  if (auto st = DecodeTelemetryConf(*data, conf); !st) {
    constexpr const char* kMessage = "Error in Unmarshalling the telemety conf";
    plog::Printf("{}, data : {}", kMessage, loggable(conf));
    return failWith(reply, ErrUnmarshallingFailed, kMessage);
  }
  conf.OptIn = req.OptInInfo;
  // Encoding texts cannot fail, so ErrMarshallingFailed is never produced.
  if (auto st = WriteTelemetryConfLocked(conf, conf_path); !st) {
    constexpr const char* kMessage = "Error while writing the conf file";
    plog::Printf("{}, err : {}", kMessage, st.error().text());
    return failWith(reply, ErrTelConfigWriteFailed, kMessage);
  }
  reply = SuccessResp();
}

void UpdateAgentPort(const AgtQorInfo& info, const RegisterFn& register_agent) {
  plog::Printf("agent config - {}", loggable(info));
  const std::string& port = info.Asi.AgtPort;
  // Anything but a port number would announce an unusable address; an empty port would also
  // disable every later update.
  if (!isPortNumber(port)) return;

  static UpdateTurns turns;
  if (!turns.Wait()) {
    plog::Printf(kPortUpdateSupersededLog);
    return;
  }
  struct Done {
    ~Done() { turns.Done(); }
  } done;
  const std::string current = agentPort.get();
  if (current.empty() || current == port) return;
  // The answer's opt-in is not stored; only success moves agentPort, so a caller that retries
  // after a failed registration gets another registration instead of "already announced".
  if (register_agent(telemetryServerAddr, port)) agentPort.set(port);
}

}  // namespace telemetry::agent
