#pragma once
// Call dispatch: the registered methods, the bound on calls in flight across the server, and
// the running of one call.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netrpc/netrpc.h"

namespace platform::netrpc {

struct MethodEntry {
  Method method;
  std::atomic<uint64_t> calls{0};
};

// The registered services. Registration comes before serving; lookups come from the thread that
// reads requests, the debug page from wherever it is asked for.
class Services {
 public:
  [[nodiscard]] Status Add(std::string service, std::vector<Method> methods);
  // The method "Service.Method" names, or the error text Go's server answers with.
  [[nodiscard]] std::expected<MethodEntry*, std::string> Find(std::string_view service_method) const;
  [[nodiscard]] std::string DebugPage() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::unique_ptr<MethodEntry>, std::less<>>, std::less<>> services_;  // guarded by mu_
};

class Conn;

// The bound on calls in flight across the server. A connection holding a request it may not
// start yet waits here, its socket unread, and is woken when a call ends: new work waits, and
// nothing is refused.
class CallSlots {
 public:
  explicit CallSlots(size_t max) : max_(max == 0 ? 1 : max) {}
  // Takes a slot, or queues conn to be woken when one frees.
  [[nodiscard]] bool Take(const std::shared_ptr<Conn>& conn);
  // Frees a slot; gives the waiting connection to wake, if any.
  [[nodiscard]] std::shared_ptr<Conn> Give();
  // A connection to wake while slots are free (after a woken one has taken what it needed).
  [[nodiscard]] std::shared_ptr<Conn> Next();
  // Empties the queue (the server stops); the caller lets go of what it gets outside any lock.
  [[nodiscard]] std::deque<std::shared_ptr<Conn>> Clear();

 private:
  const size_t max_;
  std::mutex mu_;
  size_t in_flight_ = 0;                        // guarded by mu_
  std::deque<std::shared_ptr<Conn>> waiting_;   // guarded by mu_
};

// One decoded call, run on the engine thread that read it: the method, its reply (or error) sent back, and the
// method told whether its reply was delivered.
void RunCall(const std::shared_ptr<Conn>& conn, MethodEntry& entry, const std::string& service_method, uint64_t seq,
             const gob::Value& arg);

}  // namespace platform::netrpc
