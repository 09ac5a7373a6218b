#pragma once
// The threads that run work which may block, apart from the event loops, and the one way work
// goes there and comes back. A fixed few threads each, started with the server: an idle pool
// sleeps, and a steady load takes task after task without starting or ending threads.

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <utility>

#include "platform/netrpc/socket_io.h"

namespace platform::netrpc {

class Pool {
 public:
  explicit Pool(size_t threads) : pool_(threads == 0 ? 1 : threads) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  template <class F>
  void Post(F&& f) {
    asio::post(pool_, std::forward<F>(f));
  }
  // Runs everything given, then ends the threads.
  void Join() { pool_.join(); }

 private:
  asio::thread_pool pool_;
};

// Runs work on the pool, then then(its result) on the loop: the loop never waits for it, and
// what the loop owns is touched only on the loop.
template <class Work, class Then>
void Offload(Pool& pool, asio::io_context& loop, Work work, Then then) {
  pool.Post([&loop, work = std::move(work), then = std::move(then)]() mutable {
    auto result = work();
    asio::post(loop, [then = std::move(then), result = std::move(result)]() mutable { then(std::move(result)); });
  });
}

}  // namespace platform::netrpc
