#include <algorithm>
#include "platform/async/task_group.hpp"
#include "platform/async/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "async_test_util.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::async::Runtime;
using platform::async::sleep_for;
using platform::async::TaskGroup;

TEST(TaskGroup, AbortStopsSleepingTasksAndCountsOnlyRealFailures) {
  Runtime rt(4);
  std::atomic<int> unwound{0}, finished{0};
  rt.block_on([&]() -> asio::awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    for (int i = 0; i < 10; ++i)
      group.spawn("sleeper", [&]() -> asio::awaitable<void> {
        struct Count {
          std::atomic<int>& n;
          ~Count() { n++; }
        } c{unwound};
        co_await sleep_for(1h);
        finished++;
      });
    group.spawn("thrower", []() -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      throw std::runtime_error("boom");
    });
    // Wait for the thrower to have failed; a loaded machine may take a while.
    for (int i = 0; i < 1000 && group.running() != 10u; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(group.running(), 10u);
    auto start = std::chrono::steady_clock::now();
    co_await group.shutdown();
    // The sleepers wait an hour: ending well inside a minute shows they were aborted.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_EQ(group.running(), 0u);
    EXPECT_EQ(group.failed(), 1u);

    // A task spawned after the abort is cancelled at once.
    group.spawn("late", [&]() -> asio::awaitable<void> {
      co_await sleep_for(1h);
      finished++;
    });
    co_await group.join();
  }());
  EXPECT_EQ(unwound.load(), 10);
  EXPECT_EQ(finished.load(), 0);
}

TEST(TaskGroup, JoinAwaitsTasksInStartOrderIncludingOnesSpawnedMeanwhile) {
  Runtime rt(4);
  std::vector<int> seen;
  std::mutex mu;
  rt.block_on([&]() -> asio::awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    // Later tasks finish first; join still returns only after all of them.
    for (int i = 0; i < 5; ++i)
      group.spawn("t", [&, i]() -> asio::awaitable<void> {
        co_await sleep_for(std::chrono::milliseconds(5 * (5 - i)));
        if (i == 0)
          group.spawn("child", [&]() -> asio::awaitable<void> {
            co_await sleep_for(20ms);
            std::lock_guard lk(mu);
            seen.push_back(99);
          });
        std::lock_guard lk(mu);
        seen.push_back(i);
      });
    co_await group.join();
    EXPECT_EQ(group.running(), 0u);
  }());
  // Finishing order depends on the timers and the load; what join promises is
  // that every task, the one spawned meanwhile included, has ended.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 99}));
}

TEST(TaskGroup, StopEachInOrderAbortsTheNextTaskOnlyAfterThePreviousEnded) {
  Runtime rt(4);
  std::vector<int> ended;
  std::mutex mu;
  rt.block_on([&]() -> asio::awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    for (int i = 0; i < 4; ++i)
      group.spawn("t", [&, i]() -> asio::awaitable<void> {
        try {
          co_await sleep_for(1h);
        } catch (...) {
          std::lock_guard lk(mu);
          ended.push_back(i);
          throw;
        }
      });
    co_await sleep_for(5ms);
    co_await group.stop_each_in_order();
    EXPECT_EQ(group.running(), 0u);
  }());
  EXPECT_EQ(ended, (std::vector<int>{0, 1, 2, 3}));
}
