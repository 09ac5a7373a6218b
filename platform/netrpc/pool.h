#pragma once
// The threads that run work which may block, apart from the event loops, and the one way work
// goes there and comes back. A fixed few threads, started with the server: an idle pool sleeps,
// and a steady load takes task after task without starting or ending threads.

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/netrpc/socket_io.h"

namespace platform::netrpc {

// Tasks are queued by the user they are done for, and a free thread takes the next task of the
// user served longest ago: one user's flood waits behind itself. No user's tasks hold more than
// three quarters of the threads (all but one of a few), so another's always finds one soon, even
// while the flood's tasks block. The server's own work (telling a method its reply's fate,
// admission decisions) counts as a user of its own.
class Pool {
 public:
  using User = std::optional<uint32_t>;

  explicit Pool(size_t threads);
  // Runs what was given, then joins the threads.
  ~Pool() { Join(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void Post(User user, std::function<void()> task) { post(user ? Key{*user} : kUnknownKey, std::move(task)); }
  // The server's own work.
  void Post(std::function<void()> task) { post(kServerKey, std::move(task)); }
  // Runs everything given, then ends the threads.
  void Join();

 private:
  using Key = uint64_t;
  static constexpr uint64_t kUnknownKey = uint64_t{1} << 32;
  static constexpr uint64_t kServerKey = kUnknownKey + 1;
  struct PerUser {
    size_t running = 0;
    uint64_t served = 0;  // when it last got a thread, on a count of grants
    std::deque<std::function<void()>> tasks;
  };
  void post(Key key, std::function<void()> task);
  void work();
  // The next task to run, with mu_ held; false when none may run now.
  bool next(Key& key, std::function<void()>& task);

  const size_t share_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::map<Key, PerUser> users_;  // guarded by mu_: those with tasks queued or running
  uint64_t grants_ = 0;           // guarded by mu_
  size_t queued_ = 0;             // guarded by mu_
  bool ending_ = false;           // guarded by mu_
  std::vector<std::thread> threads_;
  std::once_flag joined_;
};

// Runs work on the pool for user, then then(its result) on the loop: the loop never waits for it,
// and what the loop owns is touched only on the loop.
template <class Work, class Then>
void Offload(Pool& pool, Pool::User user, asio::io_context& loop, Work work, Then then) {
  pool.Post(user, [&loop, work = std::move(work), then = std::move(then)]() mutable {
    auto result = work();
    asio::post(loop, [then = std::move(then), result = std::move(result)]() mutable { then(std::move(result)); });
  });
}
// The same for the server's own work.
template <class Work, class Then>
void Offload(Pool& pool, asio::io_context& loop, Work work, Then then) {
  pool.Post([&loop, work = std::move(work), then = std::move(then)]() mutable {
    auto result = work();
    asio::post(loop, [then = std::move(then), result = std::move(result)]() mutable { then(std::move(result)); });
  });
}

}  // namespace platform::netrpc
