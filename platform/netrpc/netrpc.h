#pragma once
// RPC over HTTP CONNECT with gob-encoded messages, as Go's net/rpc speaks it: a server that
// serves registered services (and their debug page), and a client for tools and tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/gob/gob.h"

namespace platform::netrpc {

inline constexpr std::string_view kDefaultRPCPath = "/_goRPC_";
inline constexpr std::string_view kDefaultDebugPath = "/debug/rpc";
inline constexpr std::string_view kConnected = "200 Connected to Go RPC";
inline constexpr size_t kMaxHeadBytes = 1 << 20;
// The largest reply the client reads: a whole telemetry document fits.
inline constexpr size_t kMaxReplyMessage = size_t{1} << 30;
// Requests are small; anything bigger is refused before it is read.
inline constexpr size_t kMaxRequestMessage = 4 << 20;

// Messages one request value may span (each continuation carries definitions of types first met
// inside an interface value); every try decodes the value from its start again.
inline constexpr size_t kMaxValueMessages = 32;

// Calls running at once on one connection. Past it the server reads no further requests from
// that caller until one ends, so one caller cannot take every call thread.
inline constexpr size_t kMaxCallsPerConnection = 64;

// Bounds of one server. Past a bound new work waits (callers in the listen queue, requests unread
// in their socket) and nothing is refused. RPC connections have no idle timeout: callers keep
// them open for hours between calls.
struct Limits {
  size_t max_connections = 4096;
  size_t max_calls = 256;  // calls in flight across the server; also the bound of engine threads
  std::chrono::milliseconds head_deadline = std::chrono::seconds(10);  // for each HTTP head
  std::chrono::milliseconds idle_thread = std::chrono::seconds(1);     // then a call thread ends
};

// Texts the server answers with, as Go's server words them.
inline constexpr std::string_view kIllFormed = "rpc: service/method request ill-formed: ";
inline constexpr std::string_view kNoService = "rpc: can't find service ";
inline constexpr std::string_view kNoMethod = "rpc: can't find method ";

// The message header records.
const gob::Type& RequestType();   // {ServiceMethod string; Seq uint64}
const gob::Type& ResponseType();  // {ServiceMethod string; Seq uint64; Error string}
const gob::Type& InvalidRequestType();  // struct{}: the body of a failed call

// How long a reply may make no progress towards a caller, and how long the caller's side may take
// to acknowledge its last byte. Past either, the reply counts as not delivered.
inline constexpr std::chrono::seconds kReplyStall{30};
inline constexpr std::chrono::seconds kDeliveryWait{30};

// What a method answers. A method that must know whether its reply reached the caller (to let go
// of what the reply hands over only then) sets after_send: the server calls it exactly once, on
// the thread that ran the method, with true only when every byte of the reply was written and the
// caller's side acknowledged all of them; with false when the connection failed or ended first,
// or a bound above ran out.
struct Reply {
  Reply(gob::Value v) : value(std::move(v)) {}  // NOLINT: a plain value is a reply
  Reply(gob::Value v, std::function<void(bool delivered)> f) : value(std::move(v)), after_send(std::move(f)) {}
  gob::Value value;
  std::function<void(bool delivered)> after_send;
};

struct Method {
  std::string name;
  const gob::Type* arg;
  std::string arg_type_name;  // as the debug page names it, e.g. "main.GetHealthReq"
  const gob::Type* reply;
  std::string reply_type_name;  // e.g. "*main.RPCResp"
  // Gets a decoded argument; gives the reply, or an error whose text alone reaches the caller.
  std::function<Result<Reply>(const gob::Value& arg)> call;
};

class Server {
 public:
  Server();
  explicit Server(Limits limits);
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
  // Serves until Stop on the calling thread, which accepts connections and reads their HTTP
  // heads; RPC connections are read by a pool of threads, each running the calls it reads.
  // Returns at once if Stop came first.
  void Serve();
  // Stops accepting, ends every connection and waits for running calls (never call it from one).
  void Stop();
  // Runs release on the serving thread each time a burst is over: the last connection gone and
  // the call threads it started ended. For giving back what the burst made resident. Set it
  // before Serve.
  void WhenIdle(std::function<void()> release);

  [[nodiscard]] std::string DebugPage() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Error kinds of the client.
inline constexpr int kServerError = 10;  // the text the server sent for the call
inline constexpr int kShutdown = 11;     // the connection is gone

class Client {
 public:
  // Connects and opens the RPC connection with CONNECT on the default path.
  [[nodiscard]] static Result<std::unique_ptr<Client>> DialHTTP(const std::string& host, uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Safe to call from several threads at once; calls overlap on the one connection.
  [[nodiscard]] Result<gob::Value> Call(std::string_view service_method, const gob::Type& arg_type,
                                        const gob::Value& arg, const gob::Type& reply_type);
  void Close();

  struct State;

 private:
  explicit Client(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace platform::netrpc
