#pragma once
// Process-wide values of the daemon. All but agentPort are written by start-up before the RPC thread starts and
// are only read afterwards, so starting that thread publishes them.

#include <mutex>
#include <string>

namespace telemetry::agent {

extern std::string serverGUID;
extern std::string telemetryServerAddr;

// Read and replaced by start-up and by overlapping port updates.
class AgentPort {
 public:
  [[nodiscard]] std::string get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(std::string value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  std::string value_;  // guarded by mu_
};
extern AgentPort agentPort;

}  // namespace telemetry::agent
