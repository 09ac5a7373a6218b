#pragma once
// The registered services: the one table of methods a server serves, and its debug page.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netrpc/serving.h"

namespace platform::netrpc {

struct MethodEntry {
  Method method;
  std::atomic<uint64_t> calls{0};
};

// Registration comes before serving; lookups come from the event loop, the debug page from
// wherever it is asked for.
class Services {
 public:
  [[nodiscard]] Status Add(std::string service, std::vector<Method> methods);
  // The method "Service.Method" names, or the error text Go's server answers with.
  [[nodiscard]] std::expected<MethodEntry*, std::string> Find(std::string_view service_method) const;
  // notes: plain-text lines shown below the services, in a <pre> block of their own.
  [[nodiscard]] std::string DebugPage(const std::vector<std::string>& notes = {}) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::unique_ptr<MethodEntry>, std::less<>>, std::less<>> services_;  // guarded by mu_
};

}  // namespace platform::netrpc
