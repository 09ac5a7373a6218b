// The pool on its own: tasks taken by user, so one user's blocked flood leaves threads for others.
#include "platform/netrpc/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <string>
#include <vector>

namespace platform::netrpc {
namespace {

TEST(Pool, OneUsersBlockedTasksLeaveThreadsForOthers) {
  struct Case {
    size_t threads;
    int holds;  // the flooding user's tasks that may run at once
  };
  for (const Case c : {Case{1, 1}, Case{2, 1}, Case{4, 3}, Case{8, 6}}) {
    SCOPED_TRACE(c.threads);
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::atomic<int> running{0};
    std::promise<int> other;  // outlives the pool, which runs the task that sets it as it ends
    {
      Pool pool(c.threads);
      for (int i = 0; i < 100; ++i) {
        pool.Post(1001, [&] {
          ++running;
          gate.wait();
        });
      }
      for (int i = 0; i < 500 && running < c.holds; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(running, c.holds) << "the flood holds its share of the threads, no more";
      pool.Post(1002, [&] { other.set_value(7); });
      auto got = other.get_future();
      if (c.threads > 1) {
        ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "another user waited";
        EXPECT_EQ(got.get(), 7);
      }
      open.set_value();
    }  // every task given has run when the pool ends
    EXPECT_EQ(running, 100);
  }
}

// Freed threads go to the user served longest ago: tasks queued by two users run in turn.
TEST(Pool, UsersTakeTurns) {
  std::vector<std::string> order;
  std::mutex mu;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::latch started(1);
  {
    Pool pool(1);
    pool.Post(std::nullopt, [&] {
      started.count_down();
      gate.wait();
    });
    started.wait();
    for (int i = 0; i < 3; ++i) {
      pool.Post(1, [&, i] {
        std::lock_guard lock(mu);
        order.push_back("a" + std::to_string(i));
      });
    }
    for (int i = 0; i < 3; ++i) {
      pool.Post(2, [&, i] {
        std::lock_guard lock(mu);
        order.push_back("b" + std::to_string(i));
      });
    }
    open.set_value();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2"}));
}

}  // namespace
}  // namespace platform::netrpc
