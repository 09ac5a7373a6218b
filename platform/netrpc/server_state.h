#pragma once
// What the parts of a server share: its bounds, its io context, its methods, the call slots, the
// engine that reads RPC connections and runs their calls, and the set of open connections.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/netrpc/dispatch.h"
#include "platform/netrpc/netrpc.h"
#include "platform/netrpc/engine.h"
#include "platform/netrpc/socket_io.h"

namespace platform::netrpc {

class Conn;

// One listening socket and its pause after a failed accept.
struct Listener {
  explicit Listener(asio::io_context& io) : acceptor(io), retry(io) {}
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::chrono::milliseconds backoff{0};  // zero outside an episode of failed accepts
};

struct Server::State {
  explicit State(Limits l) : limits(l), slots(l.max_calls), engine(l.max_calls, l.idle_thread) {}

  const Limits limits;
  // One thread runs it (Serve): it accepts and reads HTTP heads; RPC connections go to the engine.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  // Serving thread: the heap is trimmed once the call threads a burst started have ended too,
  // since each gives its malloc thread cache back only as it ends.
  asio::steady_timer trim{io};
  std::function<void()> when_idle;  // set before serving
  Services services;
  CallSlots slots;
  Engine engine;

  mutable std::mutex mu;
  std::condition_variable idle;
  std::set<Conn*> conns;            // guarded by mu
  std::vector<Listener*> paused;    // guarded by mu: listeners waiting for a connection to end
  bool stopped = false;             // guarded by mu
  bool serving = false;             // guarded by mu
  std::atomic<bool> stopping{false};  // stopped, for the serving thread's reads without mu

  // Set up by Listen before serving; afterwards touched by the serving thread only.
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<std::string> listening;
  uint16_t port = 0;
};

// Accepts the next connection on l unless the server is at its bound of connections; then l waits
// until one ends. Runs on the serving thread.
void AcceptNext(const std::shared_ptr<Server::State>& st, Listener& l);

}  // namespace platform::netrpc
