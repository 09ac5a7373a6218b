// The agent's main job end to end, on one machine: a directory, a telemetry server, the agent,
// services dropping telemetry, and an operator using telemetry-agentctl. Everything runs inside
// private mount and network namespaces; the logs stay in a folder named at the end.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "tests/e2e/world.h"

namespace {

using namespace std::chrono_literals;
namespace https = tafixture::https;

// Walks through a whole session with the agent and prints each stage under a heading. It starts
// the peers and the agent, drops telemetry files, runs the operator tool's commands in turn and
// stops the agent with SIGTERM. Later stages depend on earlier ones: the tool needs the RPC port
// open, and get needs files in the spool. The result is 0 only if the agent and the tool runs all
// exit with 0.
void heading(const std::string& text) { std::cout << "\n== " << text << "\n" << std::flush; }

// Prints from index from onwards; a value at or past the end prints nothing.
void show(const std::vector<std::string>& lines, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) std::cout << "   " << lines[i] << "\n";
  std::cout << std::flush;
}

std::string ctl() {
  const char* bin = std::getenv("TA_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/tools/telemetry-agentctl";
}

int demo(int, char**) {
  const std::string pki = "/tmp/ta_demo_pki." + std::to_string(::getpid());
  if (auto err = e2e::MakePki(pki); !err.empty()) {
    std::cerr << err << "\n";
    return 1;
  }
  // Both variables are declared outside the inner block because they are used after the World is
  // gone.
  std::string folder;
  // Starts as failure, so an agent ended by a signal, which skips the assignment below, still
  // gives 1.
  int status = 1;
  {
    e2e::World world(pki);
    // The folder's path is printed at the end for the reader to open, so it has to outlast the
    // World.
    world.root().keep();
    folder = world.root().folder();

    heading("Starting a directory (slapd, StartTLS) and a telemetry server (HTTPS, client certificates)");
    if (auto err = world.StartPeers(true, {https::Step::Respond(200, R"({"opt-in":"yes"})")}); !err.empty()) {
      std::cerr << err << "\n";
      return 1;
    }
    std::cout << "   directory: SRV1:389, mark on OU=sales,O=corp naming cn=TS1 at ts.corp.test\n"
              << "   telemetry server: ts.corp.test:19000\n";

    heading("Starting telemetry-agent (its configuration holds no GUID yet)");
    // Begins with no GUID and opt-in "no", so the file printed after start-up shows both changes:
    // a new GUID, and the "yes" the server answers with.
    world.root().write(e2e::kConfFile, R"({"opt-in": "no"})");
    std::cout << "   " << e2e::kConfFile << ": " << world.root().read(e2e::kConfFile) << "\n";
    world.StartAgent();
    // Both lines are awaited because the tool's calls below need the RPC port, which has a log
    // line of its own.
    if (!e2e::WaitForLogLine(e2e::kLogFile, "Agent started Successfully", 60s) ||
        !e2e::WaitForLogLine(e2e::kLogFile, "Starting RPC server in port no 65302", 30s)) {
      std::cerr << "the agent did not start:\n" << world.root().read(e2e::kLogFile) << world.agent().stderrText();
      return 1;
    }
    std::cout << "   standard error (client setup):\n";
    show(e2e::LogLines(world.agent().stderrText()));
    std::cout << "   log file:\n";
    show(world.Log());
    std::cout << "   stored configuration (the new GUID, and the opt-in from the server's answer):\n"
              << world.root().read(e2e::kConfFile) << "\n";

    heading("Services drop telemetry into the spool folder");
    world.root().write(std::string(e2e::kSpoolDir) + "backup.json",
                       R"({"YAVService": "backup", "timestamp": 1765800000, "jobs": {"ok": 12, "failed": 0}})");
    // The three files differ on purpose in their timestamp: a number, a null in an indented file
    // with tabs, and a string.
    world.root().write(std::string(e2e::kSpoolDir) + "web.json",
                       "{\n\t\"YAVService\": \"web\",\n\t\"timestamp\": null,\n\t\"latency_ms\": [3, 5, 8]\n}");
    world.root().write(std::string(e2e::kSpoolDir) + "broken.json", R"({"YAVService": "x", "timestamp": "soon"})");
    for (const auto& e : std::filesystem::directory_iterator(e2e::kSpoolDir)) std::cout << "   " << e.path().string() << "\n";

    heading("telemetry-agentctl get");
    auto got = world.Run({ctl(), "get"}, "ctl-get");
    // The files are counted after get has finished, and directories are left out of the number.
    std::cout << got.out << got.err << "   (exit " << got.exit_code << "; spool folder now holds "
              << std::count_if(std::filesystem::directory_iterator(e2e::kSpoolDir), {},
                               [](const auto& e) { return !e.is_directory(); })
              << " files)\n";

    heading("telemetry-agentctl optin no");
    auto optin = world.Run({ctl(), "optin", "no"}, "ctl-optin");
    std::cout << optin.out << optin.err << "   configuration file now:\n" << world.root().read(e2e::kConfFile) << "\n";

    heading("telemetry-agentctl port 8001");
    auto port = world.Run({ctl(), "port", "8001"}, "ctl-port");
    std::cout << port.out << port.err << "   registrations the telemetry server received:\n";
    for (const auto& r : world.server().Requests()) {
      std::cout << "   " << r.method << " " << r.path << " (client certificate " << r.client_cert_cn << "): " << r.body()
                << "\n";
    }

    heading("telemetry-agentctl check (what an operator runs before `systemctl enable --now`)");
    auto check = world.Run({ctl(), "check"}, "ctl-check");
    std::cout << check.out << check.err << "   (exit " << check.exit_code << ")\n";

    heading("telemetry-agentctl status (a health check that takes nothing from the spool)");
    auto status_run = world.Run({ctl(), "status"}, "ctl-status");
    std::cout << status_run.out << status_run.err << "   (exit " << status_run.exit_code << ")\n";

    heading("Stopping the agent with SIGTERM");
    // Taken before the signal, so the lines logged during shutdown can be told from the older
    // ones.
    auto before = world.Log().size();
    world.agent().signal(SIGTERM);
    // Gives a raw wait status, which the WIFEXITED and WEXITSTATUS macros below take apart.
    int st = world.agent().wait(10s);
    // Shows up to three earlier lines for context: with 40 lines before the signal, printing
    // starts at index 37. With three or fewer it starts at 0, since the unsigned subtraction would
    // otherwise wrap.
    show(world.Log(), before > 3 ? before - 3 : 0);
    if (WIFEXITED(st)) {
      std::cout << "   exit status " << WEXITSTATUS(st) << "\n";
      status = WEXITSTATUS(st) == 0 && got.exit_code == 0 && optin.exit_code == 0 && port.exit_code == 0 &&
                       check.exit_code == 0 && status_run.exit_code == 0
                   ? 0
                   : 1;
    } else {
      std::cout << "   ended by signal " << WTERMSIG(st) << "\n";
    }
  }  // the directory and the telemetry server stop here
  // Comes after the block so that the peers using these certificates have already stopped.
  std::filesystem::remove_all(pki);
  heading("Done");
  std::cout << "   everything was stopped; nothing ran or changed outside a private namespace\n"
            << "   logs and files: " << folder << " (agent log: var-opt/ostrel/log/telemetry/agent.log,\n"
            << "   agent output and peers: scratch/)\n";
  return status;
}

}  // namespace

// The demo runs as a callback inside the sandbox because it writes to the agent's fixed system
// paths, which must be private to this run.
int main(int argc, char** argv) { return e2e::RunInSandbox(argc, argv, demo); }
