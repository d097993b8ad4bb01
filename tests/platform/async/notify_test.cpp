#include "platform/async/notify.hpp"
#include "platform/async/task_group.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

namespace {

struct FrameGone {
  std::shared_ptr<std::atomic<bool>> flag;
  explicit FrameGone(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  FrameGone(FrameGone&& o) noexcept = default;
  ~FrameGone() {
    if (flag) *flag = true;
  }
};

asio::awaitable<void> wait_on_own(std::shared_ptr<Notify> n, [[maybe_unused]] FrameGone gone,
                                  std::atomic<bool>& parked) {
  parked = true;
  co_await n->notified();
  ADD_FAILURE() << "the wait was woken";
}

}  // namespace

// A waiter that holds the only reference to what it waits on is released
// when the runtime goes, instead of keeping itself alive for ever.
TEST(Notify, AWaiterNobodyWakesIsReleasedWithTheRuntime) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime rt(2);
    std::atomic<bool> parked{false};
    rt.block_on([&]() -> asio::awaitable<void> {
      asio::co_spawn(rt.executor(), wait_on_own(std::make_shared<Notify>(), FrameGone(gone), parked),
                     asio::detached);
      EXPECT_TRUE(co_await async_test::until([&] { return parked.load(); }));
      co_await platform::async::sleep_for(20ms);
    }());
    EXPECT_FALSE(*gone);
  }
  EXPECT_TRUE(*gone);
}
