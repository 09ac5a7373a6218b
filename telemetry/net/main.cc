// telemetry-agent-net: runs one of the agent's network steps for the daemon (netstep.h) and
// ends. Not for people to run: its arguments, input and output are the daemon's.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/files.h"
#include "platform/log/log.h"
#include "platform/process/signals.h"
#include "telemetry/kesk/discover.h"
#include "telemetry/net/globals.h"
#include "telemetry/net/netstep.h"
#include "telemetry/net/register.h"
#include "telemetry/net/starthttp.h"

namespace net = telemetry::net;
namespace plog = platform::log;

namespace {

constexpr int kExitUsage = 2;
constexpr size_t kMaxInput = size_t{1} << 20;

platform::Result<std::string> setUpClient() {
  (void)net::InitClient();  // its lines say what went wrong; only a missing client counts
  if (!net::telemetryClient) return platform::fail("no telemetry client");
  return std::string("client");
}

platform::Result<std::string> registerAgent(bool with_client) {
  auto input = platform::files::ReadStandardInput(kMaxInput);
  if (!input) return platform::fail(input.error());
  auto fields = net::DecodeFields(*input, 3);
  if (!fields) return platform::fail(fields.error());
  const std::string& addr = (*fields)[0];
  const std::string& port = (*fields)[1];
  net::serverGUID = (*fields)[2];
  if (with_client) {
    // Start-up already logged the client's set-up; a registration only reports what it sends.
    if (auto quiet = plog::OpenFile("/dev/null")) plog::SetOutput(*quiet);
    auto built = net::InitClient();
    plog::SetOutput(nullptr);
    if (!net::telemetryClient) plog::Printf("Cannot set up the telemetry client: {}", built.error().text());
  }
  return net::RegisterWithTelemetryServer(addr, port);
}

}  // namespace

int main(int argc, char** argv) {
  // A step outliving the daemon (killed, or stopped outside its service) would go on registering
  // and logging after it. The daemon's thread that started the step waits for it, so the signal
  // comes only when the daemon is gone.
  platform::process::EndWithParent();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // A peer closing its socket must fail the write, not end the step.
  platform::process::IgnoreSigpipe();

  platform::Result<std::string> outcome;
  if (args.size() == 1 && args[0] == net::kNetStepClient) {
    outcome = setUpClient();
  } else if (args.size() == 1 && args[0] == net::kNetStepDiscover) {
    outcome = telemetry::kesk::DiscoverTelemetry();
  } else if (!args.empty() && args[0] == net::kNetStepRegister &&
             (args.size() == 1 || (args.size() == 2 && args[1] == net::kNetStepNoClient))) {
    outcome = registerAgent(args.size() == 1);
  } else {
    std::fputs("telemetry-agent-net runs the telemetry agent's network steps for telemetry-agent; "
               "it is not meant to be run by hand.\n",
               stderr);
    return kExitUsage;
  }
  return platform::files::WriteStandardOutput(net::EncodeOutcome(outcome)) ? 0 : 1;
}
