#include "platform/netrpc/socket_io.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <span>
#include <vector>

#include "platform/netrpc/netrpc.h"

namespace platform::netrpc {

std::string errorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::errnoText(ec.value());
  return ec.message();
}

std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

Status writeAll(int fd, const std::vector<std::string_view>& pieces) {
  // A reply is a piece or two; only one with many large fields needs room from the heap.
  constexpr size_t kOnStack = 8;
  iovec few[kOnStack];
  std::vector<iovec> many;
  if (pieces.size() > kOnStack) many.resize(pieces.size());
  const std::span<iovec> room = many.empty() ? std::span<iovec>(few) : std::span<iovec>(many);
  size_t count = 0;
  for (auto p : pieces) {
    if (!p.empty()) room[count++] = {const_cast<char*>(p.data()), p.size()};
  }
  const std::span<iovec> iov = room.first(count);
  size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail("write: " + Error::errnoText(errno));
      pollfd pfd{fd, POLLOUT, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kReplyStall).count()));
      if (ready == 0) return fail("write: no progress within " + std::to_string(kReplyStall.count()) + "s");
      if (ready < 0 && errno != EINTR) return fail("write: " + Error::errnoText(errno));
      continue;
    }
    auto left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

}  // namespace platform::netrpc
