// Collection throughput and memory through a real RPC call: the telemetry-agent binary runs in the
// end-to-end sandbox (private namespaces, a real directory and telemetry server so it starts for
// real); for each workload the spool folder is filled, a fresh agent is started, and
// Handler.GetTelemetryHandler is called over the platform's RPC client. Prints input MB/s,
// files/s, and the agent's peak memory above its idle size divided by the document's size.
//
// Usage (as root): bench_collect            all workloads
//                  BENCH_ONLY=<name prefix> bench_collect

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "platform/netrpc/netrpc.h"
#include "telemetry/agent/rpc_codec.h"
#include "telemetry/agent/rpc_service.h"
#include "bench/proc_figures.h"
#include "tests/e2e/world.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using bench::CpuSeconds;
using bench::MachineText;

namespace agent = telemetry::agent;

constexpr const char* kStartedLog = "Starting RPC server in port no 65302";
constexpr const char* kMethod = "Handler.GetTelemetryHandler";

// A telemetry document of about `size` bytes, laid out the way producers tend to write them.
std::string Document(size_t size, std::mt19937_64& rng) {
  std::string s = "{\n  \"YAVService\": \"storage-monitor\",\n  \"timestamp\": 1623742867,\n  \"records\": [\n";
  size_t i = 0;
  while (s.size() + 200 < size) {
    s += fmt::format(
        "    {{\n      \"id\": {},\n      \"name\": \"volume-{}\",\n      \"path\": \"/srv/data/<vol{}>&more\",\n"
        "      \"usage\": {}.{},\n      \"ok\": {},\n      \"tags\": [\"a\", \"b\"],\n      \"note\": null\n    }},\n",
        i, rng() % 100000, i, rng() % 100, rng() % 1000, (rng() & 1) ? "true" : "false");
    ++i;
  }
  s += "    {}\n  ]\n}\n";
  return s;
}

struct Mem {
  size_t rss_kib = 0;
  size_t hwm_kib = 0;
};

Mem ReadMem(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  Mem m;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) m.rss_kib = std::stoul(line.substr(6));
    if (line.starts_with("VmHWM:")) m.hwm_kib = std::stoul(line.substr(6));
  }
  return m;
}



struct Workload {
  std::string name;
  size_t files;
  size_t size;
  double invalid_share;
};

struct Input {
  size_t bytes = 0;
  size_t largest = 0;
};

Input Fill(const Workload& w, std::mt19937_64& rng) {
  fs::remove_all(e2e::kSpoolDir);
  fs::create_directories(e2e::kSpoolDir);
  Input in;
  const std::string doc = Document(w.size, rng);
  static const char* kBad[] = {"[1,2]", "{\"timestamp\":1.5}", "{\"a\":1} trailing", ""};
  for (size_t i = 0; i < w.files; ++i) {
    const bool invalid = double(rng() % 10000) / 10000.0 < w.invalid_share;
    const std::string_view body = invalid ? std::string_view(kBad[i % 4]) : std::string_view(doc);
    std::ofstream(fmt::format("{}t{:06}.json", e2e::kSpoolDir, i), std::ios::binary) << body;
    in.bytes += body.size();
    in.largest = std::max(in.largest, body.size());
  }
  return in;
}

struct CallFigures {
  double wall = 0;     // the call as the caller sees it
  double removal = 0;  // from the reply's last byte until the files handed over are removed
  double cpu = 0;   // the agent's CPU time during the call
  size_t doc = 0;
  Mem after;
  size_t left = 0;  // spool entries left behind
};

std::optional<CallFigures> Collect(platform::netrpc::Client& client, pid_t pid, const std::string& name) {
  CallFigures f;
  const double cpu_before = CpuSeconds(pid);
  const auto start = std::chrono::steady_clock::now();
  auto got = client.Call(kMethod, agent::GetHealthReqType(), agent::ToValue(agent::GetHealthReq{}),
                         agent::RPCRespType());
  f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!got) {
    fmt::print(stderr, "{}: {}\n", name, got.error().text());
    return std::nullopt;
  }
  f.doc = agent::RPCRespFrom(std::move(*got)).JsonBytes.size();
  // The next collection starts only once the last one has removed its files: a call right after,
  // on a spool that is now empty, returns when that removal is done.
  const auto reply_end = std::chrono::steady_clock::now();
  if (auto probe = client.Call(kMethod, agent::GetHealthReqType(), agent::ToValue(agent::GetHealthReq{}),
                               agent::RPCRespType());
      !probe) {
    fmt::print(stderr, "{}: {}\n", name, probe.error().text());
    return std::nullopt;
  }
  f.removal = std::chrono::duration<double>(std::chrono::steady_clock::now() - reply_end).count();
  f.after = ReadMem(pid);
  f.cpu = CpuSeconds(pid) - cpu_before;  // the removal included
  for (const auto& e : fs::recursive_directory_iterator(e2e::kSpoolDir)) f.left += e.is_directory() ? 0 : 1;
  return f;
}

// One workload with a fresh agent, so that its high-water mark belongs to this collection alone;
// then the same workload again on the same agent, as a long-running agent sees it (its memory
// has been touched once).
bool Run(e2e::World& world, const Workload& w, std::mt19937_64& rng) {
  const Input in = Fill(w, rng);
  world.root().write(e2e::kLogFile, "");
  world.StartAgent();
  if (!e2e::WaitForLogLine(e2e::kLogFile, kStartedLog, 60s)) {
    fmt::print(stderr, "{}: the agent did not start:\n{}{}", w.name, world.root().read(e2e::kLogFile),
               world.agent().stderrText());
    return false;
  }
  auto client = platform::netrpc::Client::DialHTTP("127.0.0.1", agent::kRPCPort);
  if (!client) {
    fmt::print(stderr, "{}: {}\n", w.name, client.error().text());
    return false;
  }
  const pid_t pid = world.agent().pid();
  const Mem idle = ReadMem(pid);
  const auto first = Collect(**client, pid, w.name);
  const Input again = first ? Fill(w, rng) : Input{};
  const auto second = first ? Collect(**client, pid, w.name) : std::nullopt;
  (*client)->Close();
  world.agent().signal(SIGTERM);
  (void)world.agent().wait(10s);
  if (!first || !second) return false;

  const double doc = double(first->doc);
  // Peak above the idle agent; the idle high-water mark can be above idle RSS from start-up.
  const double extra =
      double(first->after.hwm_kib > idle.rss_kib ? first->after.hwm_kib - idle.rss_kib : 0) * 1024.0;
  const double cpu1 = std::max(first->cpu, 0.01);
  const double cpu2 = std::max(second->cpu, 0.01);
  const size_t left = first->left + second->left;
  fmt::print(
      "| {} | {:.1f} MiB | {:.1f} MiB | {:.2f} s | {:.2f} s | {:.0f} | {:.2f} s | {:.0f} | {:.0f} | {:.2f} s | {:.0f} | "
      "{:.0f} | {:.2f} | {:+.1f} MiB |{}\n",
      w.name, double(in.bytes) / (1 << 20), doc / (1 << 20), first->wall, first->removal,
      double(in.bytes) / 1e6 / first->wall,
      first->cpu, double(in.bytes) / 1e6 / cpu1, double(w.files) / cpu1, second->cpu,
      double(again.bytes) / 1e6 / cpu2, double(w.files) / cpu2, doc > 0 ? extra / doc : 0.0,
      (extra - doc - double(in.largest)) / (1 << 20), left == 0 ? "" : fmt::format(" ({} files left!)", left));
  std::fflush(stdout);
  return true;
}

int Bench(int, char**) {
  const std::string pki = fmt::format("/tmp/ta_bench_pki.{}", ::getpid());
  if (auto err = e2e::MakePki(pki); !err.empty()) {
    fmt::print(stderr, "{}\n", err);
    return 1;
  }
  int status = 0;
  {
    e2e::World world(pki);
    // The agent registers at every start: one answer per workload, and a few to spare.
    const std::vector<tafixture::https::Step> script(16, tafixture::https::Step::Respond(200, R"({"opt-in":"yes"})"));
    if (auto err = world.StartPeers(true, script); !err.empty()) {
      fmt::print(stderr, "{}\n", err);
      return 1;
    }
    std::mt19937_64 rng(42);
    const Workload workloads[] = {
        {"1,000 x 100 KiB", 1000, 100 * 1024, 0.0},
        {"50,000 x 300 B", 50000, 300, 0.0},
        {"1 x 200 MiB", 1, 200 * 1024 * 1024, 0.0},
        {"5,000 mixed, 20% invalid", 5000, 8 * 1024, 0.2},
    };
    const char* only = std::getenv("BENCH_ONLY");
    fmt::print("machine: {}\n\n", MachineText());
    fmt::print(
        "| workload | input | document | call (wall) | removal after reply | MB/s (call) | agent CPU | MB/s | "
        "files/s | agent CPU, 2nd call | MB/s | files/s | peak / document | peak - document - largest file |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& w : workloads) {
      if (only != nullptr && !w.name.starts_with(only)) continue;
      if (!Run(world, w, rng)) status = 1;
    }
  }
  fs::remove_all(pki);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // The sandbox finds the agent through TA_BINARY_DIR; default to the tree this was built in.
  ::setenv("TA_BINARY_DIR", TA_BINARY_DIR_DEFAULT, 0);
  return e2e::RunInSandbox(argc, argv, Bench);
}
