#pragma once
// A server of RPC over HTTP CONNECT, as Go's net/rpc serves it: registered services, their
// debug page, and the calls of any number of local callers.
//
// One thread (the one that calls Serve) runs the event loop, which owns every socket: it
// accepts, answers HTTP heads, reads and decodes requests and writes replies. Method bodies run
// on a pool of worker threads, so a method that blocks for minutes holds one worker and nothing
// else. Back-pressure is a paused read: a connection past its bounds is not read until it drains.

#include <cstdint>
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
  // Runs the event loop on the calling thread until Stop. Returns at once if Stop came first.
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
