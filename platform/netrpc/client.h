#pragma once
// A client of RPC over HTTP CONNECT, for tools and tests: one connection, calls from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/gob/gob.h"
#include "platform/netrpc/protocol.h"

namespace platform::netrpc {

// Error kinds of the client.
enum class Errc {
  ServerError,  // the text the server sent for the call
  Shutdown,     // the connection is gone
};
inline constexpr std::string_view kErrcNames[] = {"ServerError", "Shutdown"};
inline constexpr ErrorDomain kErrorDomain{"netrpc", kErrcNames};
constexpr const ErrorDomain& ErrorDomainOf(Errc) { return kErrorDomain; }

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
