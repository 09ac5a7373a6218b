// telemetry-agentctl: an operator's client of the agent's local RPC interface.
#include <fmt/format.h>

#include <charconv>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "platform/netrpc/client.h"
#include "telemetry/rpc/codec.h"
#include "tools/check.h"
#include "tools/status.h"

namespace {

using namespace telemetry::agent;

// Turns one command line into at most one RPC call here, and reports the result as text plus an
// exit status. main first separates the address from the command words; check and status leave
// early through agentctl::RunCheck and RunStatus. The commands get, optin and port each fill in a
// method name, an argument type and an argument, then share one path of dialling, calling and
// decoding. Failure is looked for in three places along that path: the dial, the call, and the Err
// field of a reply that arrived. Output of get goes through writeDocument, because its data exists
// nowhere else afterwards.
constexpr std::string_view kDefaultAddr = "127.0.0.1:65302";

// Exit statuses.
constexpr int kOk = 0;
// Covers both a call that returned an error and a reply that arrived with Err set.
constexpr int kCallFailed = 1;
constexpr int kUsage = 2;
// Returned when the dial fails and also when the connection is lost during a call, so it does not
// prove that the agent never received the request.
constexpr int kAgentDown = 3;
constexpr int kOutputFailed = 74;  // the reply came but could not be written out (EX_IOERR)

// Goes to standard output for --help and to standard error after a usage error. The default
// address and the exit statuses are spelled out in the text, so a change to the constants above
// has to be repeated here.
constexpr std::string_view kUsageText =
    "Usage: telemetry-agentctl [--addr HOST:PORT] COMMAND\n"
    "\n"
    "Commands:\n"
    "  check [--json] run every prerequisite of the agent's start-up, changing nothing;\n"
    "                 exit status 1 when any fails; --json: one JSON object per step\n"
    "  status [--json | --prometheus]\n"
    "                 what the running agent is doing: calls served, stored GUID and opt-in,\n"
    "                 agent port, spool backlog, the last start-up's outcome, refused callers,\n"
    "                 the kernel's socket diagnostics; --json: one JSON object per line;\n"
    "                 --prometheus: the same figures for node_exporter's textfile collector\n"
    "  get            hand over the collected telemetry and print it; the agent then REMOVES\n"
    "                 the spool files it handed over (not a health check: use status)\n"
    "  optin VALUE    store VALUE as the telemetry opt-in answer (the telemetry server's\n"
    "                 answer at the agent's next start replaces it)\n"
    "  port PORT      hand a new agent port to the agent (it registers again when it changed)\n"
    "\n"
    "Options:\n"
    "  --addr HOST:PORT  the agent's RPC address (default 127.0.0.1:65302; IPv6 as [::1]:65302)\n"
    "  --help            show this text\n"
    "\n"
    "Exit status: 0 done, 1 the call or a check failed, 2 usage error, 3 the agent cannot be reached,\n"
    "74 the telemetry could not be written to standard output.\n";

// The host is kept without IPv6 brackets. A port filled in by parseAddr lies between 1 and 65535;
// 0 is just the value before that.
struct Addr {
  std::string host;
  uint16_t port = 0;
};

std::optional<Addr> parseAddr(std::string_view s) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:65302"
  // splits at index 5 into "[::1]" and "65302".
  size_t colon = s.rfind(':');
  // A colon at index 0 means an empty host, as in ":65302", and is refused like a missing colon.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  std::string_view port = s.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so comparing `end` refuses "80x"; an
  // empty port fails through `ec`. The upper bound must be tested before the cast, which would
  // turn 65536 into 0.
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
  return Addr{std::string(host), static_cast<uint16_t>(value)};
}

int usage(std::string_view problem) {
  // A string_view need not end in a null byte, hence the explicit lengths.
  std::fprintf(stderr, "telemetry-agentctl: %.*s\n\n%.*s", static_cast<int>(problem.size()), problem.data(),
               static_cast<int>(kUsageText.size()), kUsageText.data());
  return kUsage;
}

// A reply whose Err is set is a failed call, as the agent reports it.
int reportFailure(const RPCResp& r) {
  std::fprintf(stderr, "telemetry-agentctl: the agent reports a failure: %s: %s (status %lld)\n",
               r.HttpErrorCode.c_str(), r.HttpErrorMessage.c_str(), static_cast<long long>(r.HttpRespCode));
  return kCallFailed;
}

// The agent removes the files it handed over once the reply is delivered, so a document that
// cannot be written out is gone: say so, never exit as if it were saved.
int writeDocument(std::string_view text) {
  // Cleared first so that an old error is not blamed for this write. If the write fails without
  // setting errno, EIO stands in, and the message never ends in "Success".
  errno = 0;
  // The flush is part of the test because stdout is buffered: on a full disk fwrite may accept the
  // whole text, and the error would otherwise show up only at exit, after kOk was chosen.
  const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
  if (ok) return kOk;
  const int err = errno != 0 ? errno : EIO;
  std::fprintf(stderr,
               "telemetry-agentctl: the telemetry could not be written to standard output: %s; the agent has "
               "handed it over and removed its spool files\n",
               std::strerror(err));
  return kOutputFailed;
}

}  // namespace

int main(int argc, char** argv) {
  // The views point into argv, which lasts as long as the process, so the words need no copies.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string_view addr_text = kDefaultAddr;
  std::vector<std::string_view> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    // Tested first for each word, so `get --help` prints the text and never reaches the call that
    // removes spool files.
    if (args[i] == "--help" || args[i] == "-h") {
      std::fwrite(kUsageText.data(), 1, kUsageText.size(), stdout);
      return kOk;
    }
    if (args[i] == "--addr") {
      if (i + 1 == args.size()) return usage("--addr needs HOST:PORT");
      addr_text = args[++i];
    } else if (args[i].starts_with("--addr=")) {
      // 7 is the length of "--addr=". Either spelling may also follow the command, and the last
      // one given wins.
      addr_text = args[i].substr(7);
    } else if (args[i].starts_with("-") && rest.empty()) {
      // Only words before the command are refused as unknown options. Later ones are kept for the
      // command to judge, which is how --json reaches status and how an optin value may begin with
      // a dash.
      return usage(fmt::format("unknown option {}", args[i]));
    } else {
      rest.push_back(args[i]);
    }
  }
  // Parsed before the command is looked at, so a bad address is a usage error even for check,
  // which does not use it.
  auto addr = parseAddr(addr_text);
  if (!addr) return usage(fmt::format("bad address {}: want HOST:PORT", addr_text));
  if (rest.empty()) return usage("no command given");

  std::string_view command = rest[0];
  if (command == "check") {
    if (rest.size() == 1) return agentctl::RunCheck(false);
    if (rest.size() == 2 && rest[1] == "--json") return agentctl::RunCheck(true);
    return usage("bad command line for check");
  }
  if (command == "status") {
    using agentctl::StatusFormat;
    if (rest.size() == 1) return agentctl::RunStatus(addr->host, addr->port, StatusFormat::Text);
    if (rest.size() == 2 && rest[1] == "--json") return agentctl::RunStatus(addr->host, addr->port, StatusFormat::Json);
    if (rest.size() == 2 && rest[1] == "--prometheus") {
      return agentctl::RunStatus(addr->host, addr->port, StatusFormat::Prometheus);
    }
    return usage("bad command line for status");
  }
  // Each branch below sets all three together and the last one returns, so arg_type is not null
  // when Call dereferences it.
  std::string method;
  const platform::gob::Type* arg_type = nullptr;
  platform::gob::Value arg;
  // The exact word count matters: `get` with a stray extra word ends as a usage error instead of
  // taking the telemetry away.
  if (command == "get" && rest.size() == 1) {
    method = "Handler.GetTelemetryHandler";
    arg_type = &GetHealthReqType();
    arg = ToValue(GetHealthReq{});
  } else if (command == "optin" && rest.size() == 2) {
    method = "Handler.TelemetryOptInHandler";
    arg_type = &OptInReqType();
    arg = ToValue(OptInReq{std::string(rest[1])});
  } else if (command == "port" && rest.size() == 2) {
    method = "Handler.UpdateAgentConfig";
    arg_type = &AgtQorInfoType();
    // The port travels as the text that was typed; it is not checked to be a number on this side.
    arg = ToValue(AgtQorInfo{AgtSpecInfo{std::string(rest[1])}});
  } else {
    return usage(fmt::format("bad command line for {}", command));
  }

  auto client = platform::netrpc::Client::DialHTTP(addr->host, addr->port);
  if (!client) {
    std::fprintf(stderr, "telemetry-agentctl: the agent at %.*s cannot be reached: %s\n",
                 static_cast<int>(addr_text.size()), addr_text.data(), client.error().text().c_str());
    return kAgentDown;
  }
  auto reply = (*client)->Call(method, *arg_type, arg, RPCRespType());
  if (!reply) {
    // Shutdown means the connection broke, which gives status 3; an error returned by the agent's
    // method gives status 1.
    bool down = reply.error().is(platform::netrpc::Errc::Shutdown);
    std::fprintf(stderr, "telemetry-agentctl: %s %s\n", down ? "the connection to the agent failed:" : "the call failed:",
                 reply.error().text().c_str());
    return down ? kAgentDown : kCallFailed;
  }
  RPCResp r = RPCRespFrom(std::move(*reply));
  // Must come before the output below, or a refused opt-in would be confirmed as set. The empty
  // reply to port has no Err and passes.
  if (r.Err) return reportFailure(r);

  if (command == "get") {
    std::signal(SIGPIPE, SIG_IGN);  // a reader that went away is an error to report, not a silent death
    // An empty payload is a success with nothing collected. It takes the same route as a document,
    // so a failed write still ends in status 74.
    if (r.JsonBytes.empty()) return writeDocument("No telemetry available.\n");
    std::string pretty;
    if (!platform::json::AppendRawIndented(pretty, r.JsonBytes, platform::json::RawLayout{.indent = "  "})) {
      pretty = r.JsonBytes;  // show what came, even if it is not valid JSON
    }
    pretty += '\n';
    return writeDocument(pretty);
  } else if (command == "optin") {
    std::printf("Opt-in set to \"%.*s\".\n", static_cast<int>(rest[1].size()), rest[1].data());
  } else {
    // The reply is empty by design: whether the agent registered again is not known here.
    std::printf("Agent port %.*s handed to the agent; `telemetry-agentctl status` or the agent's log shows "
                "whether it registered.\n",
                static_cast<int>(rest[1].size()), rest[1].data());
  }
  return kOk;
}
