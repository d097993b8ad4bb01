#include "platform/async/mutex.hpp"
#include "platform/async/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "async_test_util.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async_test::until;
using platform::async::AsyncMutex;
using platform::async::Runtime;
using platform::async::TaskGroup;

TEST(AsyncMutex, ExcludesAcrossThreadsWhileHeldOverSuspensions) {
  Runtime rt(4);
  AsyncMutex mu;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long counter = 0;  // guarded by mu
  rt.block_on([&]() -> asio::awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    for (int t = 0; t < 16; ++t) {
      group.spawn("worker", [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) {
          auto g = co_await mu.lock();
          if (inside.fetch_add(1) != 0) overlaps++;
          long seen = counter;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          counter = seen + 1;
          inside.fetch_sub(1);
        }
      });
    }
    co_await group.join();
  }());
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, 16 * 200);
  EXPECT_FALSE(mu.is_locked());
}

TEST(AsyncMutex, HandsTheLockToWaitersInArrivalOrder) {
  Runtime rt(4);
  AsyncMutex mu;
  std::vector<int> order;  // guarded by mu
  rt.block_on([&]() -> asio::awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    auto held = co_await mu.lock();
    for (int i = 0; i < 8; ++i) {
      group.spawn("waiter", [&, i]() -> asio::awaitable<void> {
        auto g = co_await mu.lock();
        order.push_back(i);
      });
      // The next waiter starts only once this one is queued.
      EXPECT_TRUE(co_await until([&] { return mu.waiting() == std::size_t(i + 1); }));
    }
    EXPECT_FALSE(mu.try_lock().has_value());
    held.unlock();
    co_await group.join();
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(AsyncMutex, DeadlineThatRacesTheHandOffNeverLeavesTheLockHeld) {
  Runtime rt(4);
  AsyncMutex mu;
  int got = 0, timed_out = 0;
  rt.block_on([&]() -> asio::awaitable<void> {
    for (int round = 0; round < 300; ++round) {
      TaskGroup group(co_await asio::this_coro::executor);
      auto held = co_await mu.lock();
      auto deadline = std::chrono::steady_clock::now() + 200us;
      group.spawn("waiter", [&]() -> asio::awaitable<void> {
        auto r = co_await mu.lock_until(deadline);
        if (r) ++got;
        else {
          EXPECT_EQ(r.error().kind(), platform::ErrorKind::Timeout);
          ++timed_out;
        }
      });
      // Release on another thread right about when the deadline fires.
      std::thread releaser([g = std::move(held), deadline]() mutable {
        std::this_thread::sleep_until(deadline);
        g.unlock();
      });
      co_await group.join();
      releaser.join();
      EXPECT_FALSE(mu.is_locked()) << "round " << round;
      if (mu.is_locked()) break;
    }
  }());
  EXPECT_EQ(got + timed_out, 300);
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndTheNextOneGetsTheLock) {
  Runtime rt(4);
  AsyncMutex mu;
  bool cancelled_saw_abort = false, second_got_it = false;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup doomed(ex), kept(ex);
    auto held = co_await mu.lock();
    doomed.spawn("doomed", [&]() -> asio::awaitable<void> {
      try {
        auto g = co_await mu.lock();
      } catch (const boost::system::system_error& e) {
        cancelled_saw_abort = e.code() == asio::error::operation_aborted;
        throw;
      }
    });
    EXPECT_TRUE(co_await until([&] { return mu.waiting() == 1; }));
    kept.spawn("kept", [&]() -> asio::awaitable<void> {
      auto g = co_await mu.lock();
      second_got_it = true;
    });
    EXPECT_TRUE(co_await until([&] { return mu.waiting() == 2; }));
    co_await doomed.shutdown();
    EXPECT_EQ(mu.waiting(), 1u);
    EXPECT_EQ(doomed.failed(), 0u);  // a cancellation is not a failure
    held.unlock();
    co_await kept.join();
  }());
  EXPECT_TRUE(cancelled_saw_abort);
  EXPECT_TRUE(second_got_it);
  EXPECT_FALSE(mu.is_locked());
}

TEST(AsyncMutex, GuardReleasedOnAnotherThreadWakesTheWaiter) {
  Runtime rt(2);
  AsyncMutex mu;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto g = co_await mu.lock();
    std::thread other([g = std::move(g)]() mutable {
      std::this_thread::sleep_for(5ms);
    });  // the guard dies with the thread's lambda
    auto r = co_await mu.lock_for(5s);
    EXPECT_TRUE(r.has_value());
    other.join();
  }());
  EXPECT_FALSE(mu.is_locked());
}
