#include "platform/async/semaphore.hpp"
#include "platform/async/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "async_test_util.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async_test::until;
using platform::async::Runtime;
using platform::async::Semaphore;
using platform::async::TaskGroup;

TEST(Semaphore, NeverLetsMoreThanItsPermitsInAtOnce) {
  Runtime rt(4);
  Semaphore sem(3);
  std::atomic<int> in{0}, peak{0};
  rt.block_on([&]() -> asio::awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    for (int t = 0; t < 20; ++t)
      group.spawn("user", [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
          auto p = co_await sem.acquire();
          int now = in.fetch_add(1) + 1;
          int prev = peak.load();
          while (now > prev && !peak.compare_exchange_weak(prev, now)) {}
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          in.fetch_sub(1);
        }
      });
    co_await group.join();
  }());
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
}

TEST(Semaphore, LargeRequestAtTheHeadIsNotOvertakenAndLeavingLetsOthersIn) {
  Runtime rt(4);
  Semaphore sem(4);
  std::vector<int> order;
  std::mutex order_mu;
  rt.block_on([&]() -> asio::awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    auto three = co_await sem.acquire(3);  // one permit left
    group.spawn("big", [&]() -> asio::awaitable<void> {
      auto p = co_await sem.acquire(4);
      std::lock_guard lk(order_mu);
      order.push_back(4);
    });
    EXPECT_TRUE(co_await until([&] { return sem.waiting() == 1; }));
    // One permit is free but the queued request of four comes first.
    EXPECT_FALSE(sem.try_acquire(1).has_value());
    group.spawn("small", [&]() -> asio::awaitable<void> {
      auto p = co_await sem.acquire(1);
      std::lock_guard lk(order_mu);
      order.push_back(1);
    });
    EXPECT_TRUE(co_await until([&] { return sem.waiting() == 2; }));
    three.release();
    co_await group.join();

    // A request that gives up at the head must not block those behind it.
    auto most = co_await sem.acquire(3);
    TaskGroup second(co_await asio::this_coro::executor);
    second.spawn("big, impatient", [&]() -> asio::awaitable<void> {
      auto r = co_await sem.acquire_for(20ms, 2);
      EXPECT_EQ(r.error().kind(), platform::ErrorKind::Timeout);
    });
    EXPECT_TRUE(co_await until([&] { return sem.waiting() == 1; }));
    auto small = co_await sem.acquire_for(2s, 1);
    EXPECT_TRUE(small.has_value());
    co_await second.join();
  }());
  EXPECT_EQ(order, (std::vector<int>{4, 1}));
  EXPECT_EQ(sem.available(), 4u);
}

TEST(Semaphore, PermitsMoveAndReturnTheirCountOnce) {
  Semaphore sem(2);
  auto a = sem.try_acquire(2);
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(sem.try_acquire().has_value());
  Semaphore::Permit moved = std::move(*a);
  a.reset();  // the moved-from permit gives nothing back
  EXPECT_EQ(sem.available(), 0u);
  moved.release();
  moved.release();
  EXPECT_EQ(sem.available(), 2u);
  sem.add_permits(1);
  EXPECT_EQ(sem.available(), 3u);
}
