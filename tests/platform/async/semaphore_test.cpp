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

// Closing wakes every waiter with a failure and refuses later acquisitions;
// permits already out still come home to the closed semaphore, never to a
// replacement.
TEST(Semaphore, CloseFailsWaitersAndLaterAcquisitionsWhileOutstandingPermitsStillReturn) {
  Runtime rt(4);
  Semaphore sem(2);
  std::atomic<int> plain_empty{0}, deadline_closed{0};
  rt.block_on([&]() -> asio::awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    auto both = co_await sem.acquire(2);
    group.spawn("plain", [&]() -> asio::awaitable<void> {
      auto p = co_await sem.acquire(1);
      if (!p) plain_empty.fetch_add(1);
    });
    group.spawn("bounded", [&]() -> asio::awaitable<void> {
      auto p = co_await sem.acquire_for(10s, 2);
      if (!p && p.error().kind() == platform::ErrorKind::Closed) deadline_closed.fetch_add(1);
    });
    EXPECT_TRUE(co_await until([&] { return sem.waiting() == 2; }));
    sem.close();
    co_await group.join();
    EXPECT_TRUE(sem.is_closed());
    EXPECT_FALSE(sem.try_acquire(1).has_value());
    auto late = co_await sem.acquire_for(1s);
    EXPECT_FALSE(late.has_value());
    both.release();
    EXPECT_EQ(sem.available(), 2u);
    EXPECT_FALSE(sem.try_acquire(1).has_value());  // free, but closed
  }());
  EXPECT_EQ(plain_empty.load(), 1);
  EXPECT_EQ(deadline_closed.load(), 1);
}

TEST(Semaphore, SplitPermitsReturnTheirOwnShareToTheirOwnSemaphore) {
  Runtime rt(2);
  Semaphore sem(5);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto four = co_await sem.acquire(4);
    EXPECT_FALSE(four.split(0).has_value());
    EXPECT_FALSE(four.split(5).has_value());
    EXPECT_EQ(four.count(), 4u);
    auto one = four.split(1);
    EXPECT_TRUE(one.has_value());
    EXPECT_EQ(four.count(), 3u);
    EXPECT_EQ(one->count(), 1u);
    one.reset();
    EXPECT_EQ(sem.available(), 2u);
    sem.close();
    auto two = four.split(2);
    EXPECT_TRUE(two.has_value());
    four.release();
    EXPECT_EQ(sem.available(), 3u);
    two.reset();
    EXPECT_EQ(sem.available(), 5u);
  }());
}
