// The RPC service under load from Go's own net/rpc client: the telemetry-agent binary in the
// end-to-end sandbox, beside a Go net/rpc server doing the same per-call work (bench/goserver) and
// the kernel floor of that work (the agent's system calls over bare loopback TCP, in this process),
// and that floor again speaking net/rpc to the same Go client: the most calls/s that client lets
// any server reach. The servers run on the first half of the cores (at least one), the client on
// the rest.
// Handler.GetTelemetryHandler on an empty spool folder at 1, 16 and 256 connections; the private
// and anonymous memory of both servers idle, with 1,000 connections open, and after they closed,
// and where the agent's anonymous memory is, by kind of mapping; how often each server runs when
// idle; and, on 8 cores or more, calls/s at 16 connections with the servers on 4 cores and on 1.
// Ends with each goal, its measured value and whether it was met.
//
// Usage (as root): bench_rpc
//   BENCH_CALLS=<calls per run, default 50000>  BENCH_ROUNDS=<runs per figure, default 5; the median is shown>
//   BENCH_CONNS=<connection counts, default 1,16,256>
//   BENCH_IDLE=<seconds between start-up and the idle reading, default 2>
//   BENCH_IDLE_WAKE=<seconds the idle servers' wake-ups are counted, default 30>
//   BENCH_SMAPS=<folder>: each memory reading also copies the server's /proc/PID/smaps there
//   BENCH_CALLERS=1: the agent runs with callers.conf present, as a site that closes its port

#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/cores.h"
#include "bench/floor_server.h"
#include "bench/proc_figures.h"
#include "tests/e2e/world.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using bench::CpuSeconds;
using bench::FloorServer;
using bench::kRequestBytes;
using bench::kResponseBytes;
using bench::MachineText;
using bench::Slurp;
using bench::Speech;

constexpr const char* kAgentAddr = "127.0.0.1:65302";
constexpr const char* kGoAddr = "127.0.0.1:65303";
constexpr uint16_t kFloorPort = 65304;
constexpr const char* kFloorAddr = "127.0.0.1:65304";
constexpr uint16_t kRpcFloorPort = 65305;
constexpr const char* kRpcFloorAddr = "127.0.0.1:65305";
constexpr const char* kStartedLog = "Agent started Successfully";
constexpr const char* kGoLogFile = "/var/opt/ostrel/log/telemetry/goserver.log";
constexpr int kBurstConnections = 1000;

size_t EnvSize(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::stoul(v) : fallback;
}

// Connection counts to run, from BENCH_CONNS ("16" or "1,256"); all three by default.
std::vector<int> EnvConns() {
  std::vector<int> conns;
  const char* v = std::getenv("BENCH_CONNS");
  for (std::string_view rest = v != nullptr ? v : ""; !rest.empty();) {
    const size_t comma = rest.find(',');
    const int n = std::atoi(std::string(rest.substr(0, comma)).c_str());
    if (n > 0) conns.push_back(n);
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
  }
  if (conns.empty()) conns = {1, 16, 256};
  return conns;
}


// The kinds of mapping the agent's anonymous memory is in, in the order they are printed.
constexpr const char* kAnonKinds[] = {"heap (main arena)", "other threads' malloc arenas", "main thread's stack",
                                      "other threads' stacks", "written pages of the program and libraries",
                                      "other anonymous (libraries' .bss, loader)"};

struct Memory {
  size_t private_kib = 0;  // Private_Clean + Private_Dirty: pages no other process maps
  size_t anon_kib = 0;
  std::map<std::string, size_t> anon_by_kind;  // KiB
};

// Anonymous KiB of each mapping of a process, by the kind of mapping it is in.
std::map<std::string, size_t> AnonByKind(pid_t pid) {
  constexpr uintptr_t kArenaAlign = 64 << 20;  // glibc aligns each arena's heap to its maximum size
  std::map<std::string, size_t> kib;
  std::istringstream in(Slurp(fmt::format("/proc/{}/smaps", pid)));
  std::string kind;
  uintptr_t previous_end = 0;
  bool previous_guard = false;
  for (std::string line; std::getline(in, line);) {
    const size_t dash = line.find('-');
    if (dash != std::string::npos && dash < line.find(' ') && line.find(':') > line.find(' ')) {
      const uintptr_t start = std::stoull(line.substr(0, dash), nullptr, 16);
      const uintptr_t end = std::stoull(line.substr(dash + 1), nullptr, 16);
      std::istringstream head(line);
      std::string range, perms, offset, dev, inode, path;
      head >> range >> perms >> offset >> dev >> inode >> path;
      if (path == "[heap]") {
        kind = kAnonKinds[0];
      } else if (path.empty() && start % kArenaAlign == 0) {
        kind = kAnonKinds[1];
      } else if (path == "[stack]") {
        kind = kAnonKinds[2];
      } else if (path.empty() && previous_guard && previous_end == start && end - start >= (1 << 20)) {
        kind = kAnonKinds[3];
      } else if (path.starts_with("/")) {
        kind = kAnonKinds[4];
      } else {
        kind = kAnonKinds[5];
      }
      previous_guard = perms.starts_with("---");
      previous_end = end;
    } else if (line.starts_with("Anonymous:")) {
      kib[kind] += std::stoul(line.substr(10));
    }
  }
  return kib;
}

Memory ReadMemory(pid_t pid) {
  // Where the figures come from, mapping by mapping, for whoever looks into them.
  if (const char* dir = std::getenv("BENCH_SMAPS"); dir != nullptr) {
    static int taken = 0;
    std::ofstream(fmt::format("{}/smaps.{}.{}", dir, ++taken, pid)) << Slurp(fmt::format("/proc/{}/smaps", pid));
  }
  std::istringstream in(Slurp(fmt::format("/proc/{}/smaps_rollup", pid)));
  Memory m;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Private_Clean:")) m.private_kib += std::stoul(line.substr(14));
    if (line.starts_with("Private_Dirty:")) m.private_kib += std::stoul(line.substr(14));
    if (line.starts_with("Anonymous:")) m.anon_kib = std::stoul(line.substr(10));
  }
  m.anon_by_kind = AnonByKind(pid);
  return m;
}


bool WaitForOutput(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    if (Slurp(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}


struct Figures {
  double calls_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
  double cpu_per_call_us = 0;
  double caller_cpu_per_call_us = 0;  // the driver's: caller and server share the machine's cores
};

double ChildrenCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double SelfCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double JsonNumber(const std::string& text, const std::string& key) {
  const size_t at = text.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + key.size() + 3));
}

struct Bench {
  e2e::World& world;
  std::string driver;
  size_t calls;

  // One driver run; `cpu` reads the server's CPU seconds, which include setting up the connections.
  // The driver starts from this thread, so on the caller's cores.
  std::optional<Figures> Drive(const std::vector<std::string>& args, const std::function<double()>& cpu) {
    const double before = cpu();
    const double caller_before = ChildrenCpuSeconds();
    std::vector<std::string> argv{driver};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = world.Run(argv, "driver");
    const double used = cpu() - before;
    const double caller = ChildrenCpuSeconds() - caller_before;
    const double done = run.exit_code == 0 ? JsonNumber(run.out, "calls") : -1;
    if (done <= 0 || JsonNumber(run.out, "errors") != 0) {
      fmt::print(stderr, "driver {}: exit {}: {}{}\n", fmt::join(args, " "), run.exit_code, run.out, run.err);
      return std::nullopt;
    }
    return Figures{done / JsonNumber(run.out, "seconds"), JsonNumber(run.out, "p50_us"), JsonNumber(run.out, "p99_us"),
                   used / done * 1e6, caller / done * 1e6};
  }
  // The same against a server process, checked to be on its cores first.
  std::optional<Figures> DriveServer(pid_t pid, const bench::Cores& cores, const std::string& addr, int conns) {
    bench::PinProcess(pid, cores);
    return Drive({"rpc", addr, std::to_string(conns), std::to_string(calls)}, [pid] { return CpuSeconds(pid); });
  }
};

std::string Ratio(double ours, double theirs) { return theirs > 0 ? fmt::format("×{:.2f}", ours / theirs) : "-"; }

std::string Mib(size_t kib) { return fmt::format("{:.2f} MiB", double(kib) / 1024.0); }

size_t Occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Starts the agent (stopping the one before, if any) with all its threads on `cores`; false when
// it did not log its start within a minute.
bool StartAgentOn(e2e::World& world, const bench::Cores& cores, bool stop_first) {
  const size_t started = Occurrences(world.root().read(e2e::kLogFile), kStartedLog);
  if (stop_first) {
    world.agent().signal(SIGTERM);
    (void)world.agent().wait(10s);
  }
  {
    bench::OnCores on(cores);
    world.StartAgent();
  }
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (Occurrences(world.root().read(e2e::kLogFile), kStartedLog) > started) {
      bench::PinProcess(world.agent().pid(), cores);
      return true;
    }
    if (!world.agent().running()) break;
    std::this_thread::sleep_for(20ms);
  }
  fmt::print(stderr, "the agent did not start:\n{}{}", world.root().read(e2e::kLogFile), world.agent().stderrText());
  return false;
}

// Starts Go's server with all its threads on `cores` (it sizes GOMAXPROCS from them); nothing
// when it does not come up.
std::unique_ptr<e2e::Process> StartGoOn(e2e::World& world, const bench::Cores& cores, const std::string& name) {
  std::unique_ptr<e2e::Process> go;
  {
    bench::OnCores on(cores);
    go = std::make_unique<e2e::Process>(
        std::vector<std::string>{std::string(TA_BENCH_BIN_DIR) + "/goserver", kGoAddr, kGoLogFile, e2e::kSpoolDir},
        world.root().scratch(), name);
  }
  if (!WaitForOutput(fmt::format("{}/{}.stdout", world.root().scratch(), name), "listening", 30s)) {
    fmt::print(stderr, "Go's server did not start: {}\n", go->stderrText());
    return nullptr;
  }
  bench::PinProcess(go->pid(), cores);
  return go;
}

void StopGo(std::unique_ptr<e2e::Process>& go) {
  if (go == nullptr) return;
  go->signal(SIGTERM);
  (void)go->wait(10s);
  go.reset();
}

// One line of the goals table: the measured value against its bound.
struct Goal {
  std::string what;
  std::string measured;
  std::optional<bool> met;  // none: not measured
};

Goal AtLeast(std::string what, double value, double bound, std::string extra = "") {
  return {fmt::format("{} ≥ ×{:.2f}", what, bound), fmt::format("×{:.2f}{}", value, extra),
          value > 0 ? std::optional(value >= bound) : std::nullopt};
}
Goal AtMost(std::string what, double value, double bound, std::string extra = "") {
  return {fmt::format("{} ≤ ×{:.2f}", what, bound), fmt::format("×{:.2f}{}", value, extra),
          value > 0 ? std::optional(value <= bound) : std::nullopt};
}

int Run(int, char**) {
  // The unit raises the open-file limit; here it must at least hold the burst.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
  ::setrlimit(RLIMIT_NOFILE, &files);
  const std::string load_before = bench::LoadText();

  // Servers on the first half of the cores, at least one; the Go client on the rest.
  const bench::Cores allowed = bench::AllowedCores();
  const size_t half = std::max<size_t>(1, allowed.size() / 2);
  const bench::Cores server_cores(allowed.begin(), allowed.begin() + long(half));
  const bench::Cores client_cores =
      allowed.size() > 1 ? bench::Cores(allowed.begin() + long(half), allowed.end()) : server_cores;
  const std::string cores_text =
      fmt::format("servers (agent, Go's server, floors) on {} core{} ({}), Go client on {} core{} ({}){}",
                  server_cores.size(), server_cores.size() == 1 ? "" : "s", bench::CoresText(server_cores),
                  client_cores.size(), client_cores.size() == 1 ? "" : "s", bench::CoresText(client_cores),
                  allowed.size() == 1 ? ", the same one" : "");

  const std::string bin = TA_BENCH_BIN_DIR;
  const std::string pki = fmt::format("/tmp/ta_bench_pki.{}", ::getpid());
  if (auto err = e2e::MakePki(pki); !err.empty()) {
    fmt::print(stderr, "{}\n", err);
    return 1;
  }
  int status = 0;
  {
    e2e::World world(pki);
    // One registration for each start of the agent, with room to spare.
    const std::vector<tafixture::https::Step> script(8, tafixture::https::Step::Respond(200, R"({"opt-in":"yes"})"));
    if (auto err = world.StartPeers(true, script); !err.empty()) {
      fmt::print(stderr, "{}\n", err);
      return 1;
    }
    fs::remove_all(e2e::kSpoolDir);
    fs::create_directories(e2e::kSpoolDir);

    if (EnvSize("BENCH_CALLERS", 0) != 0) {
      world.root().write("/etc/opt/ostrel/telemetry/config/callers.conf", "daemon\n@root\n");
    }
    if (!StartAgentOn(world, server_cores, false)) return 1;
    std::unique_ptr<e2e::Process> go = StartGoOn(world, server_cores, "goserver");
    std::optional<FloorServer> floor, rpc_floor;
    {
      // Each floor's accepting thread starts here, and the connections' threads from it.
      bench::OnCores on(server_cores);
      floor.emplace(e2e::kSpoolDir, kFloorPort, Speech::kRaw);
      rpc_floor.emplace(e2e::kSpoolDir, kRpcFloorPort, Speech::kNetRpc);
    }
    if (go == nullptr || !floor->ok() || !rpc_floor->ok()) {
      fmt::print(stderr, "a server did not start\n");
      return 1;
    }
    // From here on, this thread and every driver it starts run on the client's cores.
    const cpu_set_t client_mask = bench::Mask(client_cores);
    ::sched_setaffinity(0, sizeof client_mask, &client_mask);

    pid_t agent = world.agent().pid();
    Bench bench{world, bin + "/godriver", EnvSize("BENCH_CALLS", 50000)};
    const size_t rounds = std::max<size_t>(1, EnvSize("BENCH_ROUNDS", 5));
    const std::vector<int> conn_counts = EnvConns();

    fmt::print("machine: {}; open-file limit {}\n{}\n", MachineText(), files.rlim_cur, cores_text);
    fmt::print("Handler.GetTelemetryHandler on an empty spool folder, {} calls per run, median of {} runs\n\n",
               bench.calls, rounds);

    // Memory first, before the throughput runs have touched anything.
    std::this_thread::sleep_for(std::chrono::seconds(EnvSize("BENCH_IDLE", 2)));
    struct MemRow {
      std::string when;
      Memory ours, theirs;
    };
    std::vector<MemRow> memory{{"idle after start-up", ReadMemory(agent), ReadMemory(go->pid())}};
    MemRow& open = memory.emplace_back(MemRow{"1,000 connections open, one call made on each", {}, {}});
    for (auto [server, addr] : {std::pair{agent, kAgentAddr}, std::pair{go->pid(), kGoAddr}}) {
      e2e::Process burst({bench.driver, "burst", addr, std::to_string(kBurstConnections), "1000"},
                         world.root().scratch(), fmt::format("burst.{}", server));
      if (!WaitForOutput(fmt::format("{}/burst.{}.stdout", world.root().scratch(), server), "open", 120s)) {
        fmt::print(stderr, "burst against {}: {}\n", addr, burst.stderrText());
        status = 1;
      }
      (server == agent ? open.ours : open.theirs) = ReadMemory(server);
      (void)burst.wait(60s);
    }
    memory.push_back({"10 s after the burst", {}, {}});
    std::this_thread::sleep_for(10s);
    memory.back().ours = ReadMemory(agent);
    memory.back().theirs = ReadMemory(go->pid());
    const MemRow after_burst = memory.back();

    // name -> connections -> runs
    std::map<std::string, std::map<int, std::vector<Figures>>> runs;
    const std::string n = std::to_string(bench.calls);
    for (size_t round = 0; round < rounds; ++round) {
      for (int conns : conn_counts) {
        const std::string c = std::to_string(conns);
        // The order turns each round, so drifting load on a shared machine favours no one.
        for (size_t k = 0; k < 4; ++k) {
          std::optional<Figures> f;
          std::string name;
          switch ((k + round) % 4) {
            case 0:
              name = "agent";
              f = bench.DriveServer(agent, server_cores, kAgentAddr, conns);
              break;
            case 1:
              name = "go";
              f = bench.DriveServer(go->pid(), server_cores, kGoAddr, conns);
              break;
            case 2:
              name = "rpc floor";
              f = bench.Drive({"rpc", kRpcFloorAddr, c, n}, SelfCpuSeconds);
              break;
            default:
              name = "floor";
              f = bench.Drive({"raw", kFloorAddr, c, n, std::to_string(kRequestBytes), std::to_string(kResponseBytes)},
                              SelfCpuSeconds);
          }
          if (f) {
            runs[name][conns].push_back(*f);
          } else {
            status = 1;
          }
        }
      }
    }
    memory.push_back({"after the throughput runs", ReadMemory(agent), ReadMemory(go->pid())});

    // Idle: both servers left alone, side by side, once the last call is well past.
    const auto wake_window = std::chrono::seconds(std::max<size_t>(1, EnvSize("BENCH_IDLE_WAKE", 30)));
    constexpr auto kWakeSettle = 10s;
    std::this_thread::sleep_for(kWakeSettle);
    const std::vector<bench::Wakes> wakes = bench::CountWakes({agent, go->pid()}, wake_window);
    const size_t agent_threads = bench::ThreadSwitches(agent).size();
    const size_t go_threads = bench::ThreadSwitches(go->pid()).size();

    // Scaling: 16 connections with the servers started on 4 cores, then on 1, the client on its own.
    constexpr int kScaleConns = 16;
    std::map<size_t, std::map<std::string, std::vector<double>>> scale;  // cores -> server -> calls/s
    std::string scale_skipped;
    if (allowed.size() < 8) {
      scale_skipped = fmt::format("skipped: {} core{} here, the row needs 8 or more (4 for the servers, "
                                  "the rest for the client)", allowed.size(), allowed.size() == 1 ? "" : "s");
    } else {
      for (size_t count : {4u, 1u}) {
        const bench::Cores cores(server_cores.begin(), server_cores.begin() + long(count));
        StopGo(go);
        if (!StartAgentOn(world, cores, true)) {
          status = 1;
          break;
        }
        go = StartGoOn(world, cores, fmt::format("goserver.{}", count));
        if (go == nullptr) {
          status = 1;
          break;
        }
        for (size_t round = 0; round < rounds; ++round) {
          for (size_t k = 0; k < 2; ++k) {
            const bool ours = (k + round) % 2 == 0;
            const pid_t pid = ours ? world.agent().pid() : go->pid();
            if (auto f = bench.DriveServer(pid, cores, ours ? kAgentAddr : kGoAddr, kScaleConns)) {
              scale[count][ours ? "agent" : "go"].push_back(f->calls_per_s);
            } else {
              status = 1;
            }
          }
        }
      }
    }
    const std::string load_after = bench::LoadText();

    const auto median = [&](const std::string& name, int conns) -> Figures {
      auto v = runs[name][conns];
      if (v.empty()) return {};
      std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.calls_per_s < b.calls_per_s; });
      Figures m = v[v.size() / 2];
      std::vector<double> cpu, caller;
      for (auto& f : runs[name][conns]) {
        cpu.push_back(f.cpu_per_call_us);
        caller.push_back(f.caller_cpu_per_call_us);
      }
      std::sort(cpu.begin(), cpu.end());
      std::sort(caller.begin(), caller.end());
      m.cpu_per_call_us = cpu[cpu.size() / 2];
      m.caller_cpu_per_call_us = caller[caller.size() / 2];
      return m;
    };
    const auto median_of = [](std::vector<double> v) {
      if (v.empty()) return 0.0;
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::vector<Goal> goals;

    fmt::print(
        "| connections | server | calls/s | p50 | p99 | server CPU per call | caller CPU per call | calls/s vs Go | "
        "p99 vs Go | CPU per call vs Go |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (int conns : conn_counts) {
      const Figures go_f = median("go", conns);
      for (auto [name, label] : {std::pair{"agent", "agent"}, std::pair{"go", "Go net/rpc"},
                                 std::pair{"rpc floor", "floor, Go's client"}, std::pair{"floor", "kernel floor"}}) {
        const Figures f = median(name, conns);
        fmt::print("| {} | {} | {:.0f} | {:.0f} µs | {:.0f} µs | {:.1f} µs | {:.1f} µs | {} | {} | {} |\n", conns, label,
                   f.calls_per_s, f.p50_us, f.p99_us, f.cpu_per_call_us, f.caller_cpu_per_call_us,
                   Ratio(f.calls_per_s, go_f.calls_per_s),
                   Ratio(f.p99_us, go_f.p99_us), Ratio(f.cpu_per_call_us, go_f.cpu_per_call_us));
      }
      const Figures ours = median("agent", conns);
      const auto over = [](double a, double b) { return b > 0 ? a / b : 0; };
      const std::string at = fmt::format("at {} connection{}", conns, conns == 1 ? "" : "s");
      goals.push_back(AtLeast("agent calls/s vs Go " + at, over(ours.calls_per_s, go_f.calls_per_s), 1.0));
      goals.push_back(AtMost("agent CPU per call vs Go " + at, over(ours.cpu_per_call_us, go_f.cpu_per_call_us), 0.7));
      goals.push_back(AtMost("agent p99 vs Go " + at, over(ours.p99_us, go_f.p99_us), 1.0));
    }
    // The two servers of a round ran next to each other, so their ratio shows how far the load
    // of a shared machine moved the figures above.
    fmt::print("\ncalls/s vs Go in each round:");
    for (int conns : conn_counts) {
      const auto& ours = runs["agent"][conns];
      const auto& theirs = runs["go"][conns];
      fmt::print(" {} connection{}", conns, conns == 1 ? "" : "s");
      if (ours.size() != rounds || theirs.size() != rounds) {
        fmt::print(" (a run failed);");
        continue;
      }
      std::vector<double> ratios;
      for (size_t r = 0; r < rounds; ++r) ratios.push_back(ours[r].calls_per_s / theirs[r].calls_per_s);
      for (double x : ratios) fmt::print(" ×{:.2f}", x);
      fmt::print(" (lowest ×{:.2f});", *std::min_element(ratios.begin(), ratios.end()));
    }
    fmt::print("\n");

    fmt::print("\n| {} connections, servers started on | agent calls/s | Go calls/s | agent vs Go |\n"
               "|---|---|---|---|\n",
               kScaleConns);
    if (!scale_skipped.empty()) {
      fmt::print("| 4 cores and 1 core | {} | | |\n", scale_skipped);
      goals.push_back({"agent calls/s at 16 connections, 4 cores over 1 core ≥ ×2.50", scale_skipped, std::nullopt});
    } else {
      for (size_t count : {4u, 1u}) {
        const double ours = median_of(scale[count]["agent"]), theirs = median_of(scale[count]["go"]);
        fmt::print("| {} core{} ({}) | {:.0f} | {:.0f} | {} |\n", count, count == 1 ? "" : "s",
                   bench::CoresText(bench::Cores(server_cores.begin(), server_cores.begin() + long(count))), ours,
                   theirs, Ratio(ours, theirs));
      }
      const auto gain = [&](const std::string& name) {
        const double one = median_of(scale[1][name]);
        return one > 0 ? median_of(scale[4][name]) / one : 0;
      };
      fmt::print("| 4 cores over 1 core | {} | {} | |\n", Ratio(gain("agent"), 1), Ratio(gain("go"), 1));
      goals.push_back(AtLeast("agent calls/s at 16 connections, 4 cores over 1 core", gain("agent"), 2.5,
                              fmt::format(" (Go ×{:.2f})", gain("go"))));
    }

    fmt::print(
        "\n| idle, {} s from {} s after the last call (/proc/PID/task/*/status, read every 100 ms) | wake-ups per "
        "minute | voluntary switches | involuntary switches | threads started | threads |\n|---|---|---|---|---|---|\n",
        wake_window.count(), kWakeSettle.count());
    for (auto [label, w, threads] :
         {std::tuple{"agent", wakes[0], agent_threads}, std::tuple{"Go net/rpc", wakes[1], go_threads}}) {
      fmt::print("| {} | {:.1f} | {} | {} | {} | {} |\n", label, w.PerMinute(), w.voluntary, w.involuntary,
                 w.new_threads, threads);
    }
    goals.push_back({"idle agent's wake-ups per minute ≤ 2",
                     fmt::format("{:.1f} (Go {:.1f})", wakes[0].PerMinute(), wakes[1].PerMinute()),
                     wakes[0].PerMinute() <= 2.0});

    fmt::print(
        "\n| memory (smaps_rollup) | agent private | agent anonymous | Go private | Go anonymous | private vs Go | "
        "agent private vs idle | Go private vs idle |\n|---|---|---|---|---|---|---|---|\n");
    for (const auto& row : memory) {
      fmt::print("| {} | {} | {} | {} | {} | {} | {} | {} |\n", row.when, Mib(row.ours.private_kib),
                 Mib(row.ours.anon_kib), Mib(row.theirs.private_kib), Mib(row.theirs.anon_kib),
                 Ratio(double(row.ours.private_kib), double(row.theirs.private_kib)),
                 Ratio(double(row.ours.private_kib), double(memory.front().ours.private_kib)),
                 Ratio(double(row.theirs.private_kib), double(memory.front().theirs.private_kib)));
    }
    const auto idle_ratio = [&](size_t now, size_t idle) { return idle > 0 ? double(now) / double(idle) : 0; };
    goals.push_back(AtMost("agent private memory 10 s after a 1,000-connection burst vs idle",
                           idle_ratio(after_burst.ours.private_kib, memory.front().ours.private_kib), 1.1,
                           fmt::format(" (Go ×{:.2f})", idle_ratio(after_burst.theirs.private_kib,
                                                                   memory.front().theirs.private_kib))));
    fmt::print("\n| agent anonymous memory (smaps), KiB |");
    for (const auto& row : memory) fmt::print(" {} |", row.when);
    std::string cells;
    for (size_t i = 0; i < memory.size(); ++i) cells += "---|";
    fmt::print("\n|---|{}\n", cells);
    for (const char* kind : kAnonKinds) {
      fmt::print("| {} |", kind);
      for (const auto& row : memory) {
        const auto it = row.ours.anon_by_kind.find(kind);
        fmt::print(" {} |", it == row.ours.anon_by_kind.end() ? 0 : it->second);
      }
      fmt::print("\n");
    }

    fmt::print("\n| goal | measured | |\n|---|---|---|\n");
    for (const auto& g : goals) {
      fmt::print("| {} | {} | {} |\n", g.what, g.measured, !g.met ? "not measured" : *g.met ? "met" : "not met");
    }
    fmt::print("\n{}; machine load (uptime: 1, 5, 15 min) before {}, after {}\n", cores_text, load_before, load_after);
    std::fflush(stdout);
    StopGo(go);
    world.agent().signal(SIGTERM);
    (void)world.agent().wait(10s);
  }
  fs::remove_all(pki);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // The sandbox finds the agent through TA_BINARY_DIR; default to the tree this was built in.
  ::setenv("TA_BINARY_DIR", TA_BINARY_DIR_DEFAULT, 0);
  return e2e::RunInSandbox(argc, argv, Run);
}
