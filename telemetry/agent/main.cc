// telemetry-agent: takes no arguments and reads no environment; every path and port is fixed.

#include <thread>

#include "platform/log/log.h"
#include "platform/process/signals.h"
#include "telemetry/agent/collect.h"
#include "telemetry/agent/register.h"
#include "telemetry/agent/service.h"
#include "telemetry/agent/starthttp.h"
#include "telemetry/agent/startup.h"
#include "telemetry/kesk/discover.h"

namespace agent = telemetry::agent;

int main() {
  platform::process::IgnoreSigpipe();

  static agent::AgentService service(
      agent::ServicePaths{agent::kLogFilePath, agent::kTelemetryConfPath, agent::kSpoolDir});
  const agent::StartupHooks hooks{
      .initClient = [] { (void)agent::InitClient(); },
      .discover = [] { return telemetry::kesk::DiscoverTelemetry(); },
      .isAttributeNotFound = telemetry::kesk::IsAttributeNotFound,
      .registerAgent = [](const std::string& addr,
                          const std::string& port) { return agent::RegisterWithTelemetryServer(addr, port); },
      .startRpc = [] { std::thread([] { agent::setUpRPCServer(service); }).detach(); },
      .sleep = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); },
  };

  if (int status = agent::RunStartup(hooks); status != 0) platform::process::ExitNow(status);

  // Subscribed just before the line, so a stop requested by someone who saw it is never lost.
  platform::process::SubscribeStopSignals();
  platform::log::Print(agent::kStartedLine);
  agent::waitForSignal();
  platform::log::SetOutput(nullptr);  // closes the log file once no line is being written to it
  platform::process::ExitNow(0);
}
