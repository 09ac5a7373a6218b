#pragma once
// Which cores a benchmark's servers and callers run on. A server and its caller on the same
// cores measure how they share them, not what the server costs, so each side gets its own.

#include <dirent.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

using Cores = std::vector<int>;

inline cpu_set_t Mask(const Cores& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  return set;
}

// The cores this process may run on (a cgroup or taskset may have narrowed the machine's).
inline Cores AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  Cores cores;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cores;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cores.push_back(c);
  }
  return cores;
}

// "0-6" or "0,2,4-5".
inline std::string CoresText(const Cores& cores) {
  std::string text;
  for (size_t i = 0; i < cores.size();) {
    size_t j = i;
    while (j + 1 < cores.size() && cores[j + 1] == cores[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += j == i ? fmt::format("{}", cores[i]) : fmt::format("{}-{}", cores[i], cores[j]);
    i = j + 1;
  }
  return text;
}

// Every thread of a process onto `cores`, as `taskset -a` does. A thread started meanwhile takes
// the mask of the thread that started it, which may not have been moved yet, so the threads are
// listed again until a listing finds all of them there. Returns how many threads there were.
inline size_t PinProcess(pid_t pid, const Cores& cores) {
  const cpu_set_t want = Mask(cores);
  for (;;) {
    DIR* dir = ::opendir(fmt::format("/proc/{}/task", pid).c_str());
    if (dir == nullptr) return 0;
    size_t threads = 0, moved = 0;
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const pid_t tid = std::atoi(e->d_name);
      cpu_set_t now;
      ++threads;
      if (::sched_getaffinity(tid, sizeof now, &now) == 0 && CPU_EQUAL(&now, &want)) continue;
      if (::sched_setaffinity(tid, sizeof want, &want) == 0) ++moved;  // else it has just ended
    }
    ::closedir(dir);
    if (moved == 0) return threads;
  }
}

// The calling thread on `cores` for the object's life: what it forks, or the threads it starts,
// begin there. A Go program sizes GOMAXPROCS from the mask it starts with, and a server sizes its
// loops and pools when it starts, so servers are started on their cores rather than moved later.
class OnCores {
 public:
  explicit OnCores(const Cores& cores) {
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    const cpu_set_t want = Mask(cores);
    ::sched_setaffinity(0, sizeof want, &want);
  }
  ~OnCores() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
  OnCores(const OnCores&) = delete;
  OnCores& operator=(const OnCores&) = delete;

 private:
  cpu_set_t saved_;
};

}  // namespace bench
