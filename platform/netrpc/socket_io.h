#pragma once
// Socket helpers of the module, shared by the server and the client.

#include <utility>  // before Asio, whose awaitable.hpp uses std::exchange without it
#include <boost/asio.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace platform::netrpc {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// System errors in the platform's wording ("connection refused").
[[nodiscard]] std::string errorText(const boost::system::error_code& ec);

// "127.0.0.1:65302", "[::1]:65302".
[[nodiscard]] std::string endpointText(const tcp::endpoint& ep);

}  // namespace platform::netrpc
