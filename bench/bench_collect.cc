// Collection throughput and memory through a real RPC call: the telemetry-agent binary runs in the
// end-to-end sandbox (private namespaces, a real directory and telemetry server so it starts for
// real); for each workload the spool folder is filled, a fresh agent is started, and
// Handler.GetTelemetryHandler is called by Go's own net/rpc client (bench/godriver), as real
// callers are: the wall time is what that caller waits, its decoding included. Prints input MB/s,
// files/s, and the agent's peak memory above its idle size divided by the document's size.
// Beside it, on the same files refilled identically: a Go net/rpc server doing the same work with
// the standard library (bench/gocollect), called by the same client, and the kernel floor of that
// work (the same files opened, read, logged, sent and unlinked, in this process, no parsing).
//
// Usage (as root): bench_collect            all workloads
//                  BENCH_ONLY=<name prefix> bench_collect

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include <thread>
#include <vector>

#include "bench/proc_figures.h"
#include "telemetry/rpc/rpc_service.h"
#include "tests/e2e/world.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using bench::CpuSeconds;
using bench::MachineText;

namespace agent = telemetry::agent;

constexpr const char* kStartedLog = "Starting RPC server in port no 65302";
constexpr uint16_t kGoPort = 65303;
constexpr const char* kGoLogFile = "/var/opt/ostrel/log/telemetry/gocollect.log";
constexpr const char* kFloorLogFile = "/var/opt/ostrel/log/telemetry/floor.log";
constexpr const char* kFloorClaimDir = "/var/opt/ostrel/telemetry/floor-claimed";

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
  bool go = true;  // the Go server too (it needs about four times the document)
};

struct Input {
  size_t bytes = 0;
  size_t largest = 0;
};

// The same seed fills the same files: each server of a workload gets identical input.
Input Fill(const Workload& w, uint64_t seed) {
  std::mt19937_64 rng(seed);
  fs::remove_all(e2e::kSpoolDir);
  fs::create_directories(e2e::kSpoolDir);
  Input in;
  const std::string doc = Document(w.size, rng);
  static const char* kBad[] = {"[1,2]", "{\"timestamp\":1.5}", "{\"a\":1} trailing", ""};
  for (size_t i = 0; i < w.files; ++i) {
    const bool invalid = double(rng() % 10000) / 10000.0 < w.invalid_share;
    const std::string_view body = invalid ? std::string_view(kBad[i % 4]) : std::string_view(doc);
    const std::string name = fmt::format("{}t{:06}.json", e2e::kSpoolDir, i);
    std::ofstream(name, std::ios::binary) << body;
    if (invalid) {
      // Finished a minute ago: an invalid file written just now may still be being written, and
      // waits for a later call.
      const struct timespec old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
      ::utimensat(AT_FDCWD, name.c_str(), old, 0);
    }
    in.bytes += body.size();
    in.largest = std::max(in.largest, body.size());
  }
  return in;
}

size_t FilesUnder(const std::string& dir) {
  size_t left = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    left += it->is_directory() ? 0 : 1;
  }
  return left;
}

size_t SpoolLeft() { return FilesUnder(e2e::kSpoolDir); }

// Files handed over are held in the agent's claim place until the caller has read the reply, and
// removed from there once it has (the Go server removes them inside the call).
constexpr const char* kClaimDir = "/var/opt/ostrel/telemetry/claimed/";
void WaitForRemoval() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (FilesUnder(kClaimDir) > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct CallFigures {
  double wall = 0;     // the call as the caller sees it
  double removal = 0;  // from the reply's last byte until the files handed over are removed
  double cpu = 0;   // the agent's CPU time during the call
  size_t doc = 0;
  Mem after;
  size_t left = 0;  // spool entries left behind
};

// One call by Go's client; keep: where the document goes, for the transfer floor.
std::optional<CallFigures> Collect(e2e::World& world, uint16_t port, pid_t pid, const std::string& name,
                                   const std::string& keep = "-") {
  CallFigures f;
  const double cpu_before = CpuSeconds(pid);
  e2e::Process caller({std::string(TA_BENCH_BIN_DIR) + "/godriver", "collect", fmt::format("127.0.0.1:{}", port), "1", keep},
                      world.root().scratch(), "godriver");
  const int status = caller.wait(600s);
  const std::string out = caller.stdoutText();
  const size_t seconds = out.find("\"seconds\":");
  const size_t doc = out.find("\"doc\":");
  if (status != 0 || seconds == std::string::npos || doc == std::string::npos) {
    fmt::print(stderr, "{}: {}{}\n", name, out, caller.stderrText());
    return std::nullopt;
  }
  f.wall = std::stod(out.substr(seconds + 10));
  f.doc = std::stoull(out.substr(doc + 6));
  // The next collection starts only once the last one has removed its files.
  const auto reply_end = std::chrono::steady_clock::now();
  WaitForRemoval();
  f.removal = std::chrono::duration<double>(std::chrono::steady_clock::now() - reply_end).count();
  f.after = ReadMem(pid);
  f.cpu = CpuSeconds(pid) - cpu_before;  // the removal included
  f.left = SpoolLeft();
  return f;
}

// One server's figures for one workload, for the side-by-side table.
struct Side {
  bool ok = false;
  size_t doc = 0;
  double wall = 0;  // the call and the removal of its files
  double cpu = 0;
  std::optional<double> peak;  // bytes above idle
  size_t left = 0;
};

Side FromCall(const std::optional<CallFigures>& f, const Mem& idle) {
  if (!f) return {};
  return {true, f->doc, f->wall + f->removal, f->cpu,
          double(f->after.hwm_kib > idle.rss_kib ? f->after.hwm_kib - idle.rss_kib : 0) * 1024.0, f->left};
}

double ThreadCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The collection with nothing around it: list the spool folder; open, stat, read and close every
// regular file into one buffer reused for all (as the agent does), one log line each; send
// `reply_bytes` (the agent's document size) over a socket pair that another thread drains, from
// one reused 1 MiB buffer, since filling a document's worth of fresh memory is not the kernel's
// cost; unlink every file. The CPU time is this thread's alone, as the servers' exclude the caller's.
// With `claims`, each file is first moved into a claim folder beside the spool (a rename that
// never replaces), read and unlinked there: the least that taking exactly the file that was read,
// whatever a producer renames over its name meanwhile, costs beside the work.
Side Floor(size_t reply_bytes, bool claims) {
  Side s;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return s;
  std::thread drain([fd = pair[1]] {
    std::vector<char> sink(1 << 16);
    while (::read(fd, sink.data(), sink.size()) > 0) {
    }
  });
  const double cpu_before = ThreadCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  int log = ::open(kFloorLogFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  int dir = ::open(e2e::kSpoolDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (claims) ::mkdir(kFloorClaimDir, 0700);
  int claimed = claims ? ::open(kFloorClaimDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : dir;
  if (log < 0 || dir < 0 || claimed < 0) std::perror("floor");
  std::vector<std::string> names;
  alignas(8) char entries[1 << 16];
  for (long n; (n = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0;) {
    for (long at = 0; at < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(entries + at);
      if (d->d_type == DT_REG) names.emplace_back(d->d_name);
      at += d->d_reclen;
    }
  }
  std::string content;
  for (const auto& name : names) {
    const std::string line = fmt::format("Json file {}{}\n", e2e::kSpoolDir, name);
    if (::write(log, line.data(), line.size()) < 0) std::perror("floor log");
    if (claims && ::renameat2(dir, name.c_str(), claimed, name.c_str(), RENAME_NOREPLACE) != 0) {
      std::perror(name.c_str());
    }
    int fd = ::openat(claimed, name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      std::perror(name.c_str());
      if (fd >= 0) ::close(fd);
      continue;
    }
    if (content.size() < size_t(st.st_size)) content.resize(size_t(st.st_size));
    if (::read(fd, content.data(), size_t(st.st_size)) < 0) std::perror(name.c_str());
    ::close(fd);
  }
  const std::string out(1 << 20, ' ');
  for (size_t sent = 0; sent < reply_bytes;) {
    const ssize_t n = ::write(pair[0], out.data(), std::min(reply_bytes - sent, out.size()));
    if (n <= 0) break;
    sent += size_t(n);
  }
  for (const auto& name : names) {
    if (::unlinkat(claimed, name.c_str(), 0) != 0) std::perror(name.c_str());
  }
  if (claims) {
    ::close(claimed);
    ::rmdir(kFloorClaimDir);
  }
  ::close(dir);
  ::close(log);
  s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.cpu = ThreadCpuSeconds() - cpu_before;
  ::close(pair[0]);
  drain.join();
  ::close(pair[1]);
  s.ok = log >= 0 && dir >= 0 && claimed >= 0;
  s.doc = reply_bytes;
  s.left = SpoolLeft();
  return s;
}

// The Go server, fresh for each workload as the agent is, on the same files; or, given a
// prebuilt document, the transfer floor: the same server handing that document to the same
// client, with no collection at all.
Side RunGo(e2e::World& world, const Workload& w, uint64_t seed, const std::string& prebuilt = "") {
  if (prebuilt.empty()) (void)Fill(w, seed);
  world.root().write(kGoLogFile, "");
  const std::string out = world.root().scratch() + "/gocollect.stdout";
  fs::remove(out);
  std::vector<std::string> argv = {std::string(TA_BENCH_BIN_DIR) + "/gocollect", fmt::format("127.0.0.1:{}", kGoPort),
                                   kGoLogFile, e2e::kSpoolDir, e2e::kGuid};
  if (!prebuilt.empty()) argv.push_back(prebuilt);
  e2e::Process go(argv, world.root().scratch(), "gocollect");
  for (auto until = std::chrono::steady_clock::now() + 30s;
       bench::Slurp(out).find("listening") == std::string::npos;) {
    if (std::chrono::steady_clock::now() > until) {
      fmt::print(stderr, "{}: gocollect did not start: {}\n", w.name, go.stderrText());
      return {};
    }
    std::this_thread::sleep_for(20ms);
  }
  const Mem idle = ReadMem(go.pid());
  const auto f = Collect(world, kGoPort, go.pid(), w.name + " (Go)");
  go.signal(SIGTERM);
  (void)go.wait(10s);
  return FromCall(f, idle);
}

struct SideRow {
  std::string workload;
  size_t input = 0;
  size_t files = 0;
  Side agent, go, floor, claim_floor, transfer;
};

// One workload with a fresh agent, so that its high-water mark belongs to this collection alone;
// then the same workload again on the same agent, as a long-running agent sees it (its memory
// has been touched once); then the Go server and the floor on the same files.
bool Run(e2e::World& world, const Workload& w, uint64_t seed, std::vector<SideRow>& sides) {
  const Input in = Fill(w, seed);
  world.root().write(e2e::kLogFile, "");
  world.StartAgent();
  if (!e2e::WaitForLogLine(e2e::kLogFile, kStartedLog, 60s)) {
    fmt::print(stderr, "{}: the agent did not start:\n{}{}", w.name, world.root().read(e2e::kLogFile),
               world.agent().stderrText());
    return false;
  }
  const pid_t pid = world.agent().pid();
  const Mem idle = ReadMem(pid);
  const std::string prebuilt = world.root().scratch() + "/prebuilt.json";
  const auto first = Collect(world, agent::kRPCPort, pid, w.name, prebuilt);
  const Input again = first ? Fill(w, seed) : Input{};
  const auto second = first ? Collect(world, agent::kRPCPort, pid, w.name) : std::nullopt;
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

  SideRow& row = sides.emplace_back(SideRow{w.name, in.bytes, w.files, FromCall(first, idle), {}, {}, {}, {}});
  row.transfer = RunGo(world, w, seed, prebuilt);
  fs::remove(prebuilt);
  if (w.go) row.go = RunGo(world, w, seed);
  (void)Fill(w, seed);
  row.floor = Floor(first->doc, false);
  (void)Fill(w, seed);
  row.claim_floor = Floor(first->doc, true);
  fs::remove_all(e2e::kSpoolDir);
  return (row.go.ok || !w.go) && row.floor.ok && row.claim_floor.ok && row.transfer.ok;
}

std::string Ratio(double ours, double theirs) { return theirs > 0 ? fmt::format("×{:.2f}", ours / theirs) : "-"; }

void PrintSides(const std::vector<SideRow>& rows) {
  fmt::print(
      "\n| workload | server | document | call + removal (wall) | server CPU | MB/s (CPU) | files/s (CPU) | "
      "peak above idle | wall vs Go | CPU vs Go | peak vs Go | wall vs transfer floor |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    for (auto [side, label] : {std::pair{&r.agent, "agent"}, std::pair{&r.go, "Go net/rpc"},
                               std::pair{&r.transfer, "transfer floor"}, std::pair{&r.floor, "kernel floor"},
                               std::pair{&r.claim_floor, "kernel floor with claims"}}) {
      if (!side->ok) {
        fmt::print("| {} | {} | {} | | | | | | | | | |\n", r.workload, label, side == &r.go ? "not run" : "failed");
        continue;
      }
      const double cpu = std::max(side->cpu, 0.01);
      const bool go_ok = r.go.ok;
      fmt::print("| {} | {} | {:.1f} MiB | {:.2f} s | {:.2f} s | {:.0f} | {:.0f} | {} | {} | {} | {} | {} |{}\n", r.workload,
                 label, double(side->doc) / (1 << 20), side->wall, side->cpu, double(r.input) / 1e6 / cpu,
                 double(r.files) / cpu, side->peak ? fmt::format("{:.1f} MiB", *side->peak / (1 << 20)) : "-",
                 go_ok ? Ratio(side->wall, r.go.wall) : "-", go_ok ? Ratio(side->cpu, r.go.cpu) : "-",
                 go_ok && side->peak && r.go.peak ? Ratio(*side->peak, *r.go.peak) : "-",
                 r.transfer.ok ? Ratio(side->wall, r.transfer.wall) : "-",
                 side->left == 0 ? "" : fmt::format(" ({} files left!)", side->left));
    }
  }
  std::fflush(stdout);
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
        {"4,400 x 100 KiB (1 GiB document)", 4400, 100 * 1024, 0.0, false},
    };
    const char* only = std::getenv("BENCH_ONLY");
    fmt::print("machine: {}\n\n", MachineText());
    fmt::print(
        "| workload | input | document | call (wall) | removal after reply | MB/s (call) | agent CPU | MB/s | "
        "files/s | agent CPU, 2nd call | MB/s | files/s | peak / document | peak - document - largest file |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::vector<SideRow> sides;
    for (const auto& w : workloads) {
      const uint64_t seed = rng();  // drawn for every workload, so a BENCH_ONLY run fills the same files
      if (only != nullptr && !w.name.starts_with(only)) continue;
      if (!Run(world, w, seed, sides)) status = 1;
    }
    PrintSides(sides);
    fs::remove_all(e2e::kSpoolDir);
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
