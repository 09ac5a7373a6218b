#pragma once
// What a server and a client of RPC over HTTP CONNECT agree on, as Go's net/rpc speaks it: the
// paths and texts of the HTTP front, the message header records and the bounds of one message.

#include <cstddef>
#include <string_view>

#include "platform/gob/gob.h"

namespace platform::netrpc {

inline constexpr std::string_view kDefaultRPCPath = "/_goRPC_";
inline constexpr std::string_view kDefaultDebugPath = "/debug/rpc";
inline constexpr std::string_view kConnected = "200 Connected to Go RPC";
inline constexpr size_t kMaxHeadBytes = 1 << 20;
// The largest reply the client reads: a whole telemetry document fits.
inline constexpr size_t kMaxReplyMessage = size_t{1} << 30;
// Requests are small (an argument record is a few bytes; a caller with extra fields of every kind
// needs a few KiB); anything bigger is refused before it is read.
inline constexpr size_t kMaxRequestMessage = 64 << 10;
// Messages one request value may span (each continuation carries definitions of types first met
// inside an interface value).
inline constexpr size_t kMaxValueMessages = 32;

// Texts the server answers with, as Go's server words them.
inline constexpr std::string_view kIllFormed = "rpc: service/method request ill-formed: ";
inline constexpr std::string_view kNoService = "rpc: can't find service ";
inline constexpr std::string_view kNoMethod = "rpc: can't find method ";

// The message header records.
const gob::Type& RequestType();         // {ServiceMethod string; Seq uint64}
const gob::Type& ResponseType();        // {ServiceMethod string; Seq uint64; Error string}
const gob::Type& InvalidRequestType();  // struct{}: the body of a failed call

}  // namespace platform::netrpc
