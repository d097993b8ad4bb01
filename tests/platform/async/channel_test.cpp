#include "platform/async/broadcast.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "async_test_util.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async_test::until;
using platform::ErrorKind;
using platform::async::Runtime;
using platform::async::TaskGroup;
namespace pa = platform::async;

TEST(Channel, ManyProducersThroughASmallBufferLoseNothingAndKeepEachProducersOrder) {
  Runtime rt(4);
  constexpr int producers = 6, each = 500;
  std::map<int, int> next;  // producer -> next expected sequence number
  int received = 0, out_of_order = 0;
  rt.block_on([&]() -> asio::awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    auto [tx, rx] = pa::bounded_channel<std::pair<int, int>>(4);
    for (int p = 0; p < producers; ++p)
      group.spawn("producer", [p, tx = tx]() -> asio::awaitable<void> {
        for (int i = 0; i < each; ++i) EXPECT_TRUE((co_await tx.send({p, i})).has_value());
      });
    { auto drop = std::move(tx); }  // only the producers' copies remain
    while (auto v = co_await rx.recv()) {
      if (next[v->first] != v->second) ++out_of_order;
      next[v->first] = v->second + 1;
      ++received;
      EXPECT_LE(rx.size(), 4u);
    }
    co_await group.join();
  }());
  EXPECT_EQ(received, producers * each);
  EXPECT_EQ(out_of_order, 0);
}

TEST(Channel, ClosingEndsWaitsOnBothSides) {
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    {
      // A sender blocked on a full channel learns that the receiver left.
      auto [tx, rx] = pa::bounded_channel<int>(1);
      EXPECT_TRUE(tx.try_send(1).has_value());
      auto busy = tx.try_send(2);
      EXPECT_EQ(busy.error().kind(), ErrorKind::Busy);
      group.spawn("blocked sender", [tx = tx]() -> asio::awaitable<void> {
        auto r = co_await tx.send(2);
        EXPECT_EQ(r.error().kind(), ErrorKind::Closed);
      });
      co_await pa::sleep_for(5ms);
      { auto gone = std::move(rx); }
      co_await group.join();
      EXPECT_TRUE(tx.is_closed());
      EXPECT_EQ(tx.try_send(3).error().kind(), ErrorKind::Closed);
    }
    {
      // close() refuses new values but what was queued still arrives.
      auto [tx, rx] = pa::unbounded_channel<int>();
      for (int i = 0; i < 3; ++i) EXPECT_TRUE((co_await tx.send(i)).has_value());
      rx.close();
      EXPECT_EQ((co_await tx.send(9)).error().kind(), ErrorKind::Closed);
      EXPECT_EQ(*co_await rx.recv(), 0);
      EXPECT_EQ(*co_await rx.recv(), 1);
      EXPECT_EQ(*co_await rx.recv(), 2);
      auto timed = co_await rx.recv_for(5ms);
      EXPECT_EQ(timed.error().kind(), ErrorKind::Timeout);  // senders are still alive
      { auto gone = std::move(tx); }
      EXPECT_FALSE((co_await rx.recv()).has_value());
    }
  }());
}

// Values handed to a receiver at the moment its deadline fires are either
// received or still in the channel: none disappear.
TEST(Channel, ReceiveDeadlineRacingASendNeverDropsTheValue) {
  Runtime rt(4);
  int delivered = 0;
  constexpr int rounds = 300;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = pa::unbounded_channel<int>();
    for (int i = 0; i < rounds; ++i) {
      auto deadline = std::chrono::steady_clock::now() + 100us;
      std::thread sender([&tx, deadline, i] {
        std::this_thread::sleep_until(deadline);
        EXPECT_TRUE(tx.try_send(i).has_value());
      });
      auto r = co_await rx.recv_until(deadline);
      sender.join();
      if (r) ++delivered;
      else if (auto late = rx.try_recv()) ++delivered;
      else {
        auto again = co_await rx.recv_for(1s);
        if (again) ++delivered;
      }
    }
    EXPECT_EQ(rx.size(), 0u);
  }());
  EXPECT_EQ(delivered, rounds);
}

TEST(Oneshot, DeliversOnceAndReportsAMissingReply) {
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    {
      auto [tx, rx] = pa::oneshot<std::unique_ptr<int>>();
      std::thread t([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(2ms);
        EXPECT_TRUE(tx.send(std::make_unique<int>(7)).has_value());
        EXPECT_EQ(tx.send(std::make_unique<int>(8)).error().kind(), ErrorKind::Closed);
      });
      auto r = co_await rx.recv_for(2s);
      t.join();
      EXPECT_TRUE(r.has_value());
      if (r) {
        EXPECT_EQ(**r, 7);
      }
    }
    {
      auto [tx, rx] = pa::oneshot<int>();
      EXPECT_EQ((co_await rx.recv_for(2ms)).error().kind(), ErrorKind::Timeout);
      { auto gone = std::move(tx); }
      EXPECT_EQ((co_await rx.recv()).error().kind(), ErrorKind::Closed);
    }
    {
      auto [tx, rx] = pa::oneshot<int>();
      { auto gone = std::move(rx); }
      EXPECT_TRUE(tx.is_closed());
      EXPECT_EQ(tx.send(1).error().kind(), ErrorKind::Closed);
    }
  }());
}

TEST(Broadcast, EveryReceiverSeesEveryValueAndALaggingOneIsTold) {
  Runtime rt(4);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx1] = pa::broadcast_channel<int>(4);
    auto rx2 = tx.subscribe();
    TaskGroup group(co_await asio::this_coro::executor);
    std::atomic<int> sums[2] = {0, 0};
    int idx = 0;
    for (auto* rx : {&rx1, &rx2}) {
      group.spawn("listener", [rx, &sum = sums[idx++]]() -> asio::awaitable<void> {
        for (;;) {
          auto v = co_await rx->recv();
          if (!v) {
            EXPECT_EQ(v.error().kind(), ErrorKind::Closed);
            co_return;
          }
          sum += *v;
        }
      });
    }
    auto slow = tx.subscribe();
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(tx.send(i), 3u);
    EXPECT_TRUE(co_await until([&] { return sums[0] == 6 && sums[1] == 6; }));
    for (int i = 4, total = 6; i <= 8; ++i) {  // slow keeps only the last four
      tx.send(i);
      total += i;
      EXPECT_TRUE(co_await until([&] { return sums[0] == total && sums[1] == total; }));
    }
    auto lag = co_await slow.recv();
    EXPECT_EQ(lag.error().kind(), ErrorKind::Busy);
    EXPECT_EQ(*co_await slow.recv(), 5);
    { auto gone = std::move(tx); }
    co_await group.join();
    // Values left in the ring are still delivered before the end.
    EXPECT_EQ(*co_await slow.recv(), 6);
  }());
}
