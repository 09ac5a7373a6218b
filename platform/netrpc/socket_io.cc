/*
 * Words error codes and TCP endpoints as text for messages.
 */
#include "platform/netrpc/socket_io.h"

#include <fmt/format.h>



namespace platform::netrpc {

std::string errorText(const boost::system::error_code& ec) {
  // Only this category's values are errno numbers; others keep their own message.
  if (ec.category() == boost::system::system_category()) return Error::errnoText(ec.value());
  return ec.message();
}

std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace platform::netrpc
