#pragma once
// What the benchmarks read of a process and of the machine from /proc.

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// User and system time of a process, dead threads included, in seconds.
inline double CpuSeconds(pid_t pid) {
  const std::string text = Slurp(fmt::format("/proc/{}/stat", pid));
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The 1, 5 and 15 minute load averages, as uptime shows them.
inline std::string LoadText() {
  std::ifstream loadavg("/proc/loadavg");
  std::string a, b, c;
  loadavg >> a >> b >> c;
  return fmt::format("{} {} {}", a, b, c);
}

// "model name, N cores, load a b c": the figures mean little without the machine.
inline std::string MachineText() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string model = "unknown processor";
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.starts_with("model name")) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  return fmt::format("{}, {} cores, load {}", model, ::sysconf(_SC_NPROCESSORS_ONLN), LoadText());
}

struct Switches {
  uint64_t voluntary = 0;    // the thread went to sleep: each one ends in a wake-up
  uint64_t involuntary = 0;  // it was preempted while it had work
};

// Context switches of each thread of a process so far, by thread id.
inline std::map<pid_t, Switches> ThreadSwitches(pid_t pid) {
  std::map<pid_t, Switches> out;
  DIR* dir = ::opendir(fmt::format("/proc/{}/task", pid).c_str());
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::istringstream in(Slurp(fmt::format("/proc/{}/task/{}/status", pid, e->d_name)));
    Switches s;
    bool seen = false;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) s.voluntary = std::stoull(line.substr(24)), seen = true;
      if (line.starts_with("nonvoluntary_ctxt_switches:")) s.involuntary = std::stoull(line.substr(27));
    }
    if (seen) out[std::atoi(e->d_name)] = s;  // a thread that ended between listing and reading has none
  }
  ::closedir(dir);
  return out;
}

struct Wakes {
  uint64_t voluntary = 0, involuntary = 0, new_threads = 0;
  double seconds = 0;
  // Every switch and every new thread counts: an upper bound on how often the process ran.
  [[nodiscard]] double PerMinute() const {
    return seconds > 0 ? double(voluntary + involuntary + new_threads) * 60.0 / seconds : 0;
  }
};

// How often each process ran over `window`, from its threads' context switch counts, read every
// 100 ms (the reading does not wake the process). A thread started in the window counts once more
// for its start; one that ends keeps the counts last read, so switches within 100 ms of its end
// are missed.
inline std::vector<Wakes> CountWakes(const std::vector<pid_t>& pids, std::chrono::milliseconds window) {
  std::vector<std::map<pid_t, Switches>> first, last;
  std::vector<Wakes> out(pids.size());
  for (pid_t pid : pids) first.push_back(ThreadSwitches(pid));
  last = first;
  const auto start = std::chrono::steady_clock::now();
  for (auto now = start; now < start + window; now = std::chrono::steady_clock::now()) {
    const std::chrono::steady_clock::duration step = std::chrono::milliseconds(100);
    std::this_thread::sleep_for(std::min(step, start + window - now));
    for (size_t i = 0; i < pids.size(); ++i) {
      for (const auto& [tid, s] : ThreadSwitches(pids[i])) {
        if (first[i].emplace(tid, Switches{}).second) ++out[i].new_threads;
        last[i][tid] = s;
      }
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (size_t i = 0; i < pids.size(); ++i) {
    for (const auto& [tid, s] : last[i]) {
      out[i].voluntary += s.voluntary - first[i][tid].voluntary;
      out[i].involuntary += s.involuntary - first[i][tid].involuntary;
    }
    out[i].seconds = seconds;
  }
  return out;
}

}  // namespace bench
