#pragma once
// Socket helpers of the module, shared by the server and the client.

// The parts of Asio the module uses, not <boost/asio.hpp>: that took most of each file's compile time.
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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
