#pragma once
// The bodies behind the service's methods (methods.h). Whoever serves the service, the daemon or a
// test, gives a body to the methods it serves; a method left without one answers its callers
// with an error.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/error/error.h"
#include "platform/gob/gob.h"
#include "telemetry/rpc/methods.h"
#include "telemetry/rpc/records.h"

namespace telemetry::agent {

// A method's body fills reply from the argument, or returns the error whose text alone reaches
// the caller, with no reply record. A method that hands something over may set after_send to
// learn, once the reply went out, whether the caller has it.
template <class Arg>
using Body = std::function<platform::Status(const Arg& arg, RPCResp& reply, AfterSend& after_send)>;

class Handler {
 public:
  // The body as the service calls it: the argument still in its gob form.
  using Call = std::function<platform::Status(const platform::gob::Value& arg, RPCResp& reply, AfterSend& after_send)>;

  template <class Arg>
  void Serve(const Method<Arg>& method, std::type_identity_t<Body<Arg>> body) {
    calls_[std::string(method.name)] = [body = std::move(body), from = method.argFrom](
                                           const platform::gob::Value& arg, RPCResp& reply, AfterSend& after_send) {
      return body(from(arg), reply, after_send);
    };
  }

  // A member of self as the body; members that never hand anything over may leave out after_send.
  template <class Arg, class Self>
  void Serve(const Method<Arg>& method, Self* self,
             platform::Status (Self::*body)(const Arg&, RPCResp&, AfterSend&)) {
    Serve(method, Body<Arg>([self, body](const Arg& arg, RPCResp& reply, AfterSend& after_send) {
            return (self->*body)(arg, reply, after_send);
          }));
  }
  template <class Arg, class Self>
  void Serve(const Method<Arg>& method, Self* self, platform::Status (Self::*body)(const Arg&, RPCResp&)) {
    Serve(method, Body<Arg>([self, body](const Arg& arg, RPCResp& reply, AfterSend&) { return (self->*body)(arg, reply); }));
  }

  // The body of the method called name; null when it has none.
  [[nodiscard]] const Call* Find(std::string_view name) const {
    auto it = calls_.find(name);
    return it == calls_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Call, std::less<>> calls_;
};

}  // namespace telemetry::agent
