#pragma once
// A Debian root booted by systemd-nspawn with systemd as its init, for tests of the package under
// a real service manager. It shares the caller's network namespace, so peers the test starts on
// loopback are the machine's too. The caller must be root in a private mount namespace (the e2e
// sandbox): the machine's mounts and its /run are made there, and the root folder itself is never
// written (the machine writes to an overlay in a temporary folder). Nothing outlives the object,
// nor the test process: the machine is killed when that process dies.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "packaging/tests/shell.h"

namespace packagingtest {

class Machine {
 public:
  struct BootFailure {
    bool cannot_boot = false;  // systemd-nspawn gave up: this host cannot run such a machine
    std::string text;
  };
  // Boots root and waits until systemd says the system is running.
  [[nodiscard]] static std::expected<std::unique_ptr<Machine>, BootFailure> Boot(const std::string& root);
  // Powers the machine off, or kills it when it does not stop in time, and removes what Boot made.
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Runs a shell script inside the machine as root, with a clean environment: its exit status
  // (124 when it ran out of time) and what it printed on both streams.
  [[nodiscard]] Outcome Sh(const std::string& script, std::chrono::seconds limit = std::chrono::seconds(120)) const;
  // Where a path inside the machine is on this side (written through to the machine at once).
  [[nodiscard]] std::string Path(const std::string& inside) const { return merged_ + inside; }

 private:
  Machine() = default;
  [[nodiscard]] std::string consoleTail() const;
  [[nodiscard]] bool launcherRunning();

  std::string dir_;     // temporary: the overlay's layers, the console log
  std::string merged_;  // the machine's root, as this side sees it
  bool run_mounted_ = false;
  bool overlay_mounted_ = false;
  std::vector<std::string> cgroups_;  // made for the machine, one per cgroup hierarchy
  pid_t launcher_ = -1;               // unshare, whose child systemd-nspawn is the first of its PID namespace
  int launcher_status_ = -1;
  pid_t init_ = -1;                   // the machine's systemd, as this side numbers it
};

}  // namespace packagingtest
