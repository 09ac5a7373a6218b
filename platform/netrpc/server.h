#pragma once
// A server of RPC over HTTP CONNECT, as Go's net/rpc serves it: registered services, their
// debug page, and the calls of any number of local callers.
//
// One thread (the one that calls Serve) runs the event loop, which owns every socket: it
// accepts, answers HTTP heads, reads and decodes requests and writes replies. Method bodies run
// on a pool of worker threads, so a method that blocks for minutes holds one worker and nothing
// else. Back-pressure is a paused read: a connection past its bounds is not read until it drains.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/gob/gob.h"
#include "platform/netrpc/body.h"
#include "platform/netrpc/protocol.h"

namespace platform::netrpc {

// Bounds of one server. Past a bound new work waits (callers in the listen queue, requests unread
// in their socket) and nothing is refused. RPC connections have no idle timeout: callers keep
// them open for hours between calls.
struct Limits {
  size_t max_connections = 4096;
  size_t max_calls = 256;                 // calls in flight across the server, and the most workers
  size_t max_calls_per_connection = 64;   // past it, that caller's requests wait in its socket
  size_t max_queued_reply_bytes = 4 << 20;  // replies waiting to be written to one caller
  std::chrono::milliseconds head_deadline = std::chrono::seconds(10);  // for each HTTP head
  std::chrono::milliseconds idle_worker = std::chrono::seconds(1);     // then a worker ends
  // A caller whose socket takes no reply byte for this long loses its connection.
  std::chrono::milliseconds reply_stall = std::chrono::seconds(30);
  // How long a written reply may wait to be read by the caller before it counts as not delivered.
  std::chrono::milliseconds delivery_wait = std::chrono::seconds(30);
};

// What a method answers. A method that must know whether its reply reached the caller (to let go
// of what the reply hands over only then) sets after_send. The server calls it exactly once, on
// a worker thread, after body's last Next: with true once the caller's process has read every byte
// of the reply, with false when the connection failed or ended first, or the caller did not read
// it within Limits::delivery_wait.
struct Reply {
  Reply(gob::Value v) : value(std::move(v)) {}  // NOLINT: a plain value is a reply
  Reply(gob::Value v, std::function<void(bool delivered)> f) : value(std::move(v)), after_send(std::move(f)) {}
  gob::Value value;
  std::function<void(bool delivered)> after_send;
  std::shared_ptr<Body> body;  // with the Gap in value; replies behind it wait until it is written
};

// Who may use a server: asked once per accepted connection, before any of its bytes is read.
// uid is the owner of the caller's socket as the kernel reports it, or nullopt when the kernel
// cannot tell (a remote caller, one already gone, the diagnostics failing). A refused caller gets
// "403 Forbidden" and its connection ends. Without quick, every caller is served.
struct Admission {
  // On the event loop, so it must not block: admit, refuse, or nullopt when the answer needs work
  // that may block (user and group lookups), which decide then does.
  std::function<std::optional<bool>(std::optional<uint32_t> uid)> quick;
  // On a worker thread. The connection is not read meanwhile.
  std::function<bool(std::optional<uint32_t> uid)> decide;
  // Plain-text lines the debug page shows below the services (HTML-escaped there); none, and the
  // page is as Go's.
  std::function<std::vector<std::string>()> notes;
};

struct Method {
  std::string name;
  const gob::Type* arg;
  std::string arg_type_name;  // as the debug page names it, e.g. "main.GetHealthReq"
  const gob::Type* reply;
  std::string reply_type_name;  // e.g. "*main.RPCResp"
  // Gets a decoded argument; gives the reply, or an error whose text alone reaches the caller.
  // Runs on a worker thread.
  std::function<Result<Reply>(const gob::Value& arg)> call;
};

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

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::netrpc
