// The server's parts on their own: the worker pool, the call slots and the request reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "platform/netrpc/call_slots.h"
#include "platform/netrpc/protocol.h"
#include "platform/netrpc/request_reader.h"
#include "platform/netrpc/services.h"
#include "platform/netrpc/workers.h"

namespace platform::netrpc {
namespace {

using namespace std::chrono_literals;

// Each task that blocks holds one worker and nothing else: every further task still gets a
// worker, up to the bound, past the few started at once (two per core) within milliseconds.
TEST(Workers, ABlockedTaskHoldsOnlyItsOwnWorker) {
  constexpr int kBlocked = 40;
  Workers pool(64, 1s);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::latch blocked(kBlocked);
  for (int i = 0; i < kBlocked; ++i) {
    pool.Submit([&] {
      blocked.count_down();
      gate.wait();
    });
  }
  blocked.wait();  // all run at once: none waited for another to end
  std::promise<int> quick;
  pool.Submit([&] { quick.set_value(42); });
  EXPECT_EQ(quick.get_future().get(), 42);
  EXPECT_EQ(pool.threads(), size_t(kBlocked) + 1);
  open.set_value();
  pool.Drain();
}

TEST(Workers, PastTheBoundTasksWaitTheirTurnAndAllRun) {
  Workers pool(2, 1s);
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 20; ++i) {
    pool.Submit([&] {
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(1ms);
      --running;
      ++done;
    });
  }
  pool.Drain();
  EXPECT_EQ(done, 20);
  EXPECT_LE(most, 2);
  EXPECT_LE(pool.threads(), 2u);
}

// An idle pool holds no thread; one that served a burst comes back down to none.
TEST(Workers, IdleWorkersEnd) {
  Workers pool(16, 20ms);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::latch started(10);
  for (int i = 0; i < 10; ++i) {
    pool.Submit([&] {
      started.count_down();
      gate.wait();
    });
  }
  started.wait();
  EXPECT_EQ(pool.threads(), 10u);
  open.set_value();
  pool.Drain();
  for (int i = 0; i < 500 && pool.threads() > 1; ++i) std::this_thread::sleep_for(10ms);
  // The last worker to end waits to be joined by the next task or the pool's end.
  EXPECT_LE(pool.threads(), 1u);
  std::promise<void> again;
  pool.Submit([&] { again.set_value(); });
  again.get_future().get();
}

TEST(Workers, TheDestructorRunsWhatWasGiven) {
  std::atomic<int> ran{0};
  {
    Workers pool(1, 1s);
    for (int i = 0; i < 50; ++i) pool.Submit([&] { ++ran; });
  }
  EXPECT_EQ(ran, 50);
}

}  // namespace
}  // namespace platform::netrpc
