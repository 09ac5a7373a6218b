#pragma once
// The HTTP front of the server, as Go's server answers: a request head is parsed and routed to
// the RPC path (CONNECT opens an RPC connection), the debug page, or a plain refusal.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/netrpc/protocol.h"

namespace platform::netrpc {

// Go allows 4 KiB of slack above its 1 MiB bound.
inline constexpr size_t kHeadLimit = kMaxHeadBytes + 4096;

// Where a request head ends: just past the empty line, or npos.
[[nodiscard]] size_t headEnd(std::string_view buf, size_t from);

// What the front does with one request head.
struct FrontAnswer {
  std::string response;  // bytes to send
  bool open_rpc = false;  // after the response, the connection speaks RPC
  bool keep_open = false;  // after the response, another request may follow
};

// Answers a head that arrived whole (up to and with its empty line).
[[nodiscard]] FrontAnswer answerHead(std::string_view head, const std::function<std::string()>& debug_page);

// What Go's html/template does to text it puts into a page (the debug page).
[[nodiscard]] std::string htmlEscape(std::string_view s);

// The answer to a head that grew past kHeadLimit.
[[nodiscard]] std::string_view headTooLarge();

// The answer to a caller the server's admission refused, sent before its head is read. Go's
// client reports it as "unexpected HTTP response: 403 Forbidden".
[[nodiscard]] std::string_view forbidden();

}  // namespace platform::netrpc
