#pragma once
// A server of RPC over HTTP CONNECT, as Go's net/rpc serves it: registered services, their
// debug page, and the calls of any number of local callers.
//
// A few event loops (one per core, up to four; the first on the thread that calls Serve) each own
// the connections handed to them in turn, from accept to close: they answer HTTP heads, read and
// decode requests and write replies. Method bodies run on a small pool, and those that wait on
// the network for minutes on threads of their own, so no thread that waits for sockets runs work
// that can block. Back-pressure is a paused read: a connection past its bounds is not read until
// it drains. An idle server sleeps: no timer runs while nothing happens.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/netrpc/protocol.h"
#include "platform/netrpc/serving.h"

namespace platform::netrpc {

class Server {
 public:
  Server();
  explicit Server(Limits limits);
  Server(Limits limits, Admission admission);
  ~Server();  // stops serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] Status Register(std::string service, std::vector<Method> methods);
  // Binds every address on the port (0 picks one), or none: an address is left out only when the
  // host lacks its family or the address itself. Any other failure (such as one address in use)
  // fails the whole and leaves nothing bound.
  [[nodiscard]] Status Listen(const std::vector<std::string>& addresses, uint16_t port);
  [[nodiscard]] uint16_t port() const;
  [[nodiscard]] std::vector<std::string> listening() const;  // "127.0.0.1:65302", "[::1]:65302"
  // quiet runs on a worker once no call has run for after since the last one ended (once per quiet
  // spell); set before Serve.
  void OnQuiet(std::chrono::milliseconds after, std::function<void()> quiet);
  // Runs the event loops until Stop. Returns at once if Stop came first.
  void Serve();
  // Stops accepting, ends every connection, and waits for running method bodies and the
  // after_send calls they lead to (never call it from a method).
  void Stop();

  [[nodiscard]] std::string DebugPage() const;

  // What one query of the kernel's socket diagnostics for the first listening socket answered,
  // asked once Listen has bound. An error (Errc::Unavailable of platform/sockdiag, with why)
  // means every caller's user is unknown, and a reply counts as delivered once the caller's
  // kernel has acknowledged it, read or not. Before Listen: an error saying so.
  [[nodiscard]] const Status& Diagnostics() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::netrpc
