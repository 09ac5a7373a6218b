// Collection throughput and memory: generates spool workloads in a scratch folder and runs a
// collection over each, printing input MB/s, files/s and peak memory per document byte.
// Usage: [BENCH_ONLY=<name prefix>] bench_collect [scratch-dir]
// (default: a fresh folder under /tmp, removed afterwards)
//
// The collection runs in-process through GetTelemetry, the function the RPC method calls.

#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/log/log.h"
#include "telemetry/agent/collect.h"

namespace fs = std::filesystem;

namespace {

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

size_t ReadHwmKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}
size_t ReadRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}
void ResetHwm() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Workload {
  std::string name;
  size_t files;
  size_t size;
  double invalid_share;
};

void Run(const fs::path& spool, const Workload& w, std::mt19937_64& rng) {
  fs::remove_all(spool);
  fs::create_directories(spool);
  size_t input = 0;
  size_t largest = 0;
  {
    std::string doc = Document(w.size, rng);
    for (size_t i = 0; i < w.files; ++i) {
      std::ofstream out(spool / fmt::format("t{:06}.json", i), std::ios::binary);
      const bool invalid = double(rng() % 10000) / 10000.0 < w.invalid_share;
      std::string_view body = doc;
      std::string bad;
      if (invalid) {
        static const char* kBad[] = {"[1,2]", "{\"timestamp\":1.5}", "{\"a\":1} trailing", ""};
        bad = kBad[i % 4];
        body = bad;
      }
      out << body;
      input += body.size();
      largest = std::max(largest, body.size());
    }
  }
  telemetry::agent::CollectOptions opts;
  opts.spool_dir = spool.string() + "/";
  opts.server_guid = "3f2c1a9e-7b4d-4e8a-9c1f-0a2b3c4d5e6f";
  telemetry::agent::RPCResp reply;
  const size_t base = ReadRssKiB();
  ResetHwm();
  const auto start = std::chrono::steady_clock::now();
  auto st = telemetry::agent::GetTelemetry(reply, opts);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const size_t peak = ReadHwmKiB();
  if (!st) {
    fmt::print("{}: error {}\n", w.name, st.error().text());
    return;
  }
  const double doc = double(reply.JsonBytes.size());
  const double extra = double(peak > base ? peak - base : 0) * 1024.0;
  fmt::print("{:<22} {:>8} files {:>9.1f} MiB in {:>7.3f} s  {:>8.1f} MB/s {:>10.0f} files/s  doc {:>8.1f} MiB  "
             "peak/doc {:.2f}  (peak-doc-largest file {:+.1f} MiB)\n",
             w.name, w.files, double(input) / (1 << 20), secs, double(input) / 1e6 / secs, double(w.files) / secs,
             doc / (1 << 20), doc > 0 ? extra / doc : 0.0, (extra - doc - double(largest)) / (1 << 20));
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root;
  bool cleanup = false;
  if (argc > 1) {
    root = argv[1];
    fs::create_directories(root);
  } else {
    std::string tmpl = (fs::temp_directory_path() / "bench_collect.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    root = tmpl;
    cleanup = true;
  }
  auto devnull = platform::log::OpenFile("/dev/null");
  if (devnull) platform::log::SetOutput(*devnull);

  std::mt19937_64 rng(42);
  const Workload workloads[] = {
      {"1000 x 100 KiB", 1000, 100 * 1024, 0.0},
      {"50000 x 300 B", 50000, 300, 0.0},
      {"1 x 200 MiB", 1, 200 * 1024 * 1024, 0.0},
      {"mixed, 20% invalid", 5000, 8 * 1024, 0.2},
  };
  const char* only = std::getenv("BENCH_ONLY");  // a workload name prefix, to profile one
  for (const auto& w : workloads) {
    if (only == nullptr || w.name.starts_with(only)) Run(root / "data", w, rng);
  }
  if (cleanup) fs::remove_all(root);
  return 0;
}
