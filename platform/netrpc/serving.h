#pragma once
// What a server is given and what its methods answer: its bounds, who may call it, and the
// methods themselves. Apart from the server, so that the event loop's parts can use them
// without the server that owns the loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/gob/gob.h"
#include "platform/netrpc/body.h"

namespace platform::netrpc {

// Bounds of one server. Past a bound new work waits (requests unread in their socket) and nothing
// is refused. RPC connections have no idle timeout: callers keep them open for hours between
// calls. At max_connections the user holding the most loses its longest-idle connection, so that
// no user can hold the table against another.
struct Limits {
  size_t max_connections = 4096;
  // Calls in flight across the server, waiting for the pool or running there (long-running ones:
  // one per thread of theirs). The pool takes them by user, so a flood waits behind itself.
  size_t max_calls = 256;
  size_t max_calls_per_connection = 64;   // past it, that caller's requests wait in its socket
  size_t max_queued_reply_bytes = 4 << 20;  // replies waiting to be written to one caller
  // Bytes of HTTP heads and requests not yet whole, across every connection; past it reading
  // pauses.
  size_t max_unfinished_request_bytes = 16 << 20;
  std::chrono::milliseconds head_deadline = std::chrono::seconds(10);  // for each HTTP head
  // Event loops (0: one per core, at most 4) and the threads of method bodies (0: one per core,
  // at least 4 and at most 8); long-running methods have threads of their own.
  size_t loops = 0;
  size_t method_threads = 0;
  size_t long_running_threads = 8;
  // A caller whose socket takes no reply byte for this long loses its connection.
  std::chrono::milliseconds reply_stall = std::chrono::seconds(30);
  // How long a written reply may wait for the caller to read more of it before it counts as not
  // delivered: counted from the caller's last progress, so a slow reader is not a lost one.
  std::chrono::milliseconds delivery_wait = std::chrono::seconds(30);
};

// What a method answers. A method that must know whether its reply reached the caller (to let go
// of what the reply hands over only then) sets after_send. The server calls it exactly once, on
// a worker thread, after body's last Next: with true once the caller's process has read every byte
// of the reply, with false when the connection failed or ended first, or the caller read none of
// it for Limits::delivery_wait.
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
  // On an event loop (several may ask at once), so it must not block: admit, refuse, or nullopt
  // when the answer needs work that may block (user and group lookups), which decide then does.
  std::function<std::optional<bool>(std::optional<uint32_t> uid)> quick;
  // On a worker thread. The connection is not read meanwhile.
  std::function<bool(std::optional<uint32_t> uid)> decide;
  // Plain-text lines the debug page shows below the services (HTML-escaped there); none, and the
  // page is as Go's.
  std::function<std::vector<std::string>()> notes;
  // A descriptor that turns readable when who may call may have changed (-1: never), and what
  // then finds out, on a worker thread: true when it did change. Open connections are then asked
  // about again, and those refused now are closed.
  int changes = -1;
  std::function<bool()> changed;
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
  // It may wait for minutes (on the network): it runs on threads of its own, apart from the quick
  // methods, which it must not hold up.
  bool long_running = false;
};

}  // namespace platform::netrpc
