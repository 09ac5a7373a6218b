#pragma once
// The threads that run calls. A thread is reused from call to call; the pool starts one only when
// every thread it has is busy (up to its bound), and a thread with nothing to do for a while ends,
// so an idle server holds none.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace platform::netrpc {

class Pool {
 public:
  Pool(size_t max_threads, std::chrono::milliseconds idle);
  // Lets the threads end once the tasks already given have run; waits for none of them.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs task on a pool thread. Past the bound it waits for a thread; nothing is dropped.
  void Submit(std::function<void()> task);
  [[nodiscard]] size_t threads() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace platform::netrpc
