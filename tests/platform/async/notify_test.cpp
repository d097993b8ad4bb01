#include "platform/async/notify.hpp"
#include "platform/async/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "async_test_util.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::async::Notify;
using platform::async::Runtime;
using platform::async::TaskGroup;

// The classic lost wake-up: the condition is checked, the notification fires,
// and only then does the waiter suspend. The ticket keeps it.
TEST(Notify, NotificationBetweenCheckAndWaitIsKept) {
  Runtime rt(4);
  Notify n;
  std::atomic<bool> ready{false};
  int woke = 0;
  rt.block_on([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      ready = false;
      TaskGroup group(co_await asio::this_coro::executor);
      group.spawn("waiter", [&]() -> asio::awaitable<void> {
        auto t = n.subscribe();
        if (!ready.load()) {
          EXPECT_TRUE(co_await t.wait_for(2s));
        }
        ++woke;
      });
      std::thread setter([&] {
        ready = true;
        n.notify_all();
      });
      co_await group.join();
      setter.join();
    }
  }());
  EXPECT_EQ(woke, 200);
}

TEST(Notify, NotifyOneKeepsOnePermitAndNotifyAllOnlyWakesRegisteredTickets) {
  Runtime rt(2);
  Notify n;
  rt.block_on([&]() -> asio::awaitable<void> {
    n.notify_one();
    n.notify_one();  // permits do not add up
    auto first = n.subscribe();
    EXPECT_TRUE(first.notified());
    auto second = n.subscribe();
    EXPECT_FALSE(second.notified());

    n.notify_all();
    EXPECT_TRUE(second.notified());
    auto later = n.subscribe();  // notify_all left nothing behind
    EXPECT_FALSE(co_await later.wait_for(10ms));
    co_await first.wait();
    co_await second.wait();
  }());
}

TEST(Notify, DroppedTicketPassesItsSingleNotificationOn) {
  Runtime rt(2);
  Notify n;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto a = n.subscribe();
    auto b = n.subscribe();
    n.notify_one();
    EXPECT_TRUE(a.notified());
    EXPECT_FALSE(b.notified());
    { auto gone = std::move(a); }  // never waited on
    EXPECT_TRUE(b.notified());
    co_await b.wait();
  }());
}
