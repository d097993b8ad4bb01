#include "platform/async/rwlock.hpp"
#include "platform/async/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "async_test_util.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async_test::until;
using platform::async::AsyncRwLock;
using platform::async::Runtime;
using platform::async::TaskGroup;

TEST(AsyncRwLock, ReadersShareAndWritersExcludeUnderLoad) {
  Runtime rt(4);
  AsyncRwLock lock;
  std::atomic<int> readers{0}, writers{0}, max_readers{0}, violations{0};
  rt.block_on([&]() -> asio::awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    for (int t = 0; t < 12; ++t) {
      bool writer = t % 4 == 0;
      group.spawn("user", [&, writer]() -> asio::awaitable<void> {
        for (int i = 0; i < 100; ++i) {
          auto ex = co_await asio::this_coro::executor;
          if (writer) {
            auto g = co_await lock.write();
            if (writers.fetch_add(1) != 0 || readers.load() != 0) violations++;
            co_await asio::post(ex, asio::use_awaitable);
            writers.fetch_sub(1);
          } else {
            auto g = co_await lock.read();
            if (writers.load() != 0) violations++;
            int now = readers.fetch_add(1) + 1;
            int prev = max_readers.load();
            while (now > prev && !max_readers.compare_exchange_weak(prev, now)) {}
            co_await asio::post(ex, asio::use_awaitable);
            readers.fetch_sub(1);
          }
        }
      });
    }
    co_await group.join();
  }());
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(max_readers.load(), 1);  // reads really overlapped
}

// A reader holds the lock, a writer queues, then a second reader arrives: it
// must wait behind the writer instead of overtaking it.
TEST(AsyncRwLock, ReadersArrivingAfterAWaitingWriterQueueBehindIt) {
  Runtime rt(4);
  AsyncRwLock lock;
  std::vector<std::string> order;  // appended under the lock being tested
  std::mutex order_mu;
  auto note = [&](std::string s) {
    std::lock_guard lk(order_mu);
    order.push_back(std::move(s));
  };
  rt.block_on([&]() -> asio::awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    auto first = co_await lock.read();
    group.spawn("writer", [&]() -> asio::awaitable<void> {
      auto g = co_await lock.write();
      note("writer");
      co_await platform::async::sleep_for(2ms);
    });
    EXPECT_TRUE(co_await until([&] { return !lock.try_read().has_value(); }));
    group.spawn("late reader", [&]() -> asio::awaitable<void> {
      auto g = co_await lock.read();
      note("late reader");
    });
    co_await platform::async::sleep_for(5ms);
    note("first reader done");
    first.unlock();
    co_await group.join();
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"first reader done", "writer", "late reader"}));
}

TEST(AsyncRwLock, WriterTimingOutAtTheHeadLetsTheReadersBehindItIn) {
  Runtime rt(4);
  AsyncRwLock lock;
  bool late_reader_in = false;
  rt.block_on([&]() -> asio::awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    auto first = co_await lock.read();
    group.spawn("writer", [&]() -> asio::awaitable<void> {
      auto r = co_await lock.write_for(20ms);
      EXPECT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), platform::ErrorKind::Timeout);
    });
    EXPECT_TRUE(co_await until([&] { return !lock.try_read().has_value(); }));
    auto late = co_await lock.read_for(2s);  // waits behind the writer until it gives up
    late_reader_in = late.has_value();
    co_await group.join();
  }());
  EXPECT_TRUE(late_reader_in);
  EXPECT_TRUE(lock.try_write().has_value());
}
