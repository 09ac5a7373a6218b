// telemetry-agent: takes no arguments and reads no environment; every path and port is fixed.

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "platform/log/log.h"
#include "platform/memory/memory.h"
#include "platform/process/instance_lock.h"
#include "platform/process/signals.h"
#include "telemetry/agent/globals.h"
#include "telemetry/rpc/callers.h"
#include "telemetry/agent/service.h"
#include "telemetry/agent/startup.h"
#include "telemetry/collect/collect.h"
#include "telemetry/kesk/errors.h"
#include "telemetry/net/netstep.h"
#include "telemetry/rpc/rpc_service.h"

namespace agent = telemetry::agent;
namespace process = platform::process;

namespace {

constexpr int kExitUsage = 2;
// The folder of the telemetry configuration file, which two agents would both rewrite.
constexpr const char* kInstanceLockFolder = "/etc/opt/ostrel/telemetry/config";
constexpr const char* kUsage =
    "usage: telemetry-agent [--version]\n"
    "The telemetry agent takes no arguments: it runs as the service telemetry-agent.service\n"
    "with fixed paths and ports. See telemetry-agent(8).\n";

// Two agents would register twice and race on the configuration file (a new GUID each), so the
// second one ends before it writes or logs anything. Agents with configuration folders of their
// own may still share one spool (containers, bind mounts): the spool folder is locked too, which
// covers its claim place beside it, since every claim folder there is taken as this agent's.
void takeInstanceLockOrExit() {
  static auto lock = process::InstanceLock::Take(kInstanceLockFolder);
  if (!lock && lock.error().is(process::Errc::LockHeldElsewhere)) {
    platform::log::PrintRawToStderr(std::string("telemetry-agent: another agent is running (it holds the lock on ") +
                                    kInstanceLockFolder + "); not starting");
    process::ExitNow(agent::kExitLocalFailure);
  }
  // Without the folder the configuration read fails and names it; there is nothing to race on.
  if (!lock && !lock.error().is(process::Errc::LockFolderMissing)) {
    platform::log::PrintRawToStderr("telemetry-agent: cannot take the single-agent lock: " + lock.error().text());
    process::ExitNow(agent::kExitLocalFailure);
  }
  static auto spool = process::InstanceLock::Take(agent::kSpoolDir);
  if (!spool && spool.error().is(process::Errc::LockHeldElsewhere)) {
    const pid_t holder = process::InstanceLock::Holder(agent::kSpoolDir);
    platform::log::PrintRawToStderr(
        std::string("telemetry-agent: another agent is running on the spool ") + agent::kSpoolDir +
        (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string(" (its pid is not visible here)")) +
        "; not starting");
    process::ExitNow(agent::kExitLocalFailure);
  }
  // Without the spool folder every collection fails with its open error, as it would anyway.
  if (!spool && !spool.error().is(process::Errc::LockFolderMissing)) {
    platform::log::PrintRawToStderr("telemetry-agent: cannot take the spool's lock: " + spool.error().text());
    process::ExitNow(agent::kExitLocalFailure);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("telemetry-agent %s\n", TA_VERSION);
    return 0;
  }
  if (argc > 1) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }

  platform::memory::UseOneHeap();
  takeInstanceLockOrExit();
  process::IgnoreSigpipe();
  process::IgnoreHangup();
  platform::log::Printf("telemetry-agent {} starting", TA_VERSION);  // standard error, beside the client setup's lines

  static telemetry::net::NetSteps net(telemetry::net::NetSteps::Beside(TA_NET_STEP_RELPATH));
  const auto register_agent = [](const std::string& addr, const std::string& port) {
    return net.Register(addr, port, agent::serverGUID);
  };
  static agent::AgentService service(
      agent::ServicePaths{agent::kLogFilePath, agent::kTelemetryConfPath, agent::kSpoolDir, agent::kClaimDir},
      register_agent);
  const agent::StartupHooks hooks{
      .initClient = [] { net.SetUpClient(); },
      .discover = [] { return net.Discover(); },
      .isAttributeNotFound = telemetry::kesk::IsAttributeNotFound,
      .registerAgent = register_agent,
      .startRpc =
          [] {
            std::thread([] {
              // Read before serving: resolving the listed names may wait for the name service.
              static agent::Callers callers;
              agent::setUpRPCServer(service, {.callers = &callers});
            }).detach();
          },
      .sleep = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); },
  };

  if (int status = agent::RunStartup(hooks); status != 0) process::ExitNow(status);

  // Subscribed just before the line, so a stop requested by someone who saw it is never lost.
  process::SubscribeStopSignals();
  platform::log::Print(agent::kStartedLine);
  agent::waitForSignal();
  platform::log::SetOutput(nullptr);  // closes the log file once no line is being written to it
  process::ExitNow(0);
}
