/*
 * Takes the agent from process start to serving, through the hooks, and turns each fatal failure
 * into a logged line and an exit status. The log opens first, then the record with the GUID is
 * read, the server is looked up, the RPC service starts and the agent registers. The globals
 * filled on the way feed the later steps.
 */
#include "telemetry/agent/startup.h"

#include "platform/log/log.h"
#include "platform/process/signals.h"
#include "telemetry/agent/globals.h"

namespace telemetry::agent {

namespace plog = platform::log;

namespace {

// Step 6: at most two attempts; the pause after a failure doubles, and the last one is taken too.
bool discoverTelemetryServer(const StartupHooks& hooks, const StartupPaths& paths, TelemetryConf& record) {
  // With two attempts the pauses are 120 s and 240 s, so giving up takes six minutes.
  auto pause = kFirstDiscoveryPause;
  for (int attempt = 1; attempt <= kDiscoveryAttempts; ++attempt) {
    auto addr = hooks.discover();
    if (addr) {
      telemetryServerAddr = *addr;
      return true;
    }
    // The check on record.OptIn keeps the second attempt from writing the same value again.
    if (hooks.isAttributeNotFound(addr.error()) && record.OptIn != kOptInWithoutServer) {
      plog::Printf("Attribute telemetry-server-info not found, setting opt-in information to \"{}\"",
                   kOptInWithoutServer);
      record.OptIn = kOptInWithoutServer;
      (void)UpdateOptinConfigInfo(record.GUID, kOptInWithoutServer, paths.telemetryConf);
    }
    plog::Printf("Unable to fetch Telemetry configuration, going to sleep for {} seconds.", pause.count());
    hooks.sleep(pause);
    pause *= 2;
  }
  plog::Print(kGiveUpLine);
  return false;
}

}  // namespace

int RunStartup(const StartupHooks& hooks, const StartupPaths& paths) {
  hooks.initClient();  // its result is not acted on; registration fails later without a client

  auto log_file = plog::OpenFile(paths.logFile);
  if (!log_file) {
    plog::PrintRawToStderr("Failed to open log file. " + log_file.error().text());
    return kExitLocalFailure;
  }
  // Until here a failure can be told on standard error only.
  plog::SetOutput(*log_file);

  // A writer killed mid-replace (a crash loop, say) must not fill the folder over weeks.
  RemoveTelemetryConfLeftovers(paths.telemetryConf);
  TelemetryConf record;
  if (auto st = readTelemetryConf(record, paths.telemetryConf); !st) {
    plog::Printf("{}{}", kConfReadFailedPrefix, st.error().text());
    return kExitLocalFailure;
  }
  if (record.GUID.empty()) {
    if (auto st = GenerateAndStoreServerGUID(record, paths.telemetryConf); !st) {
      plog::Print(kGuidFailedLine);
      return kExitLocalFailure;
    }
  }
  // Assigned, like telemetryServerAddr, before startRpc starts another thread.
  serverGUID = record.GUID;

  if (!discoverTelemetryServer(hooks, paths, record)) return kExitNetworkFailure;

  hooks.startRpc();

  if (auto port = readConfigFile(paths.agentPortFile); port) {
    agentPort.set(*port);
  } else {
    plog::Printf("Error while reading conf file err :{}, proceeding with default port", port.error().text());
    agentPort.set(kDefaultAgentPort);
  }

  auto opt_in = hooks.registerAgent(telemetryServerAddr, agentPort.get());
  if (!opt_in) {
    plog::Print(kRegisterFailedLine);
    return kExitNetworkFailure;
  }
  // Discovery may have changed record.OptIn: after one failed attempt it can be "no", and an
  // answer of "yes" is then written back.
  if (*opt_in != record.OptIn) {
    plog::Printf("Opt-in information is set to {}", *opt_in);
    (void)UpdateOptinConfigInfo(record.GUID, *opt_in, paths.telemetryConf);
  }
  return 0;
}

void waitForSignal() {
  platform::process::SubscribeStopSignals();
  platform::process::WaitForStop();
  plog::Print(kShutdownLine);
}

}  // namespace telemetry::agent
