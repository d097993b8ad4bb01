// The pool's wake-up signal: a notification kept for the next wait, a wait
// that ends at its deadline, and a wake-up that lands as the deadline
// passes, on several threads at once, which must neither crash nor hang.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <thread>

#include "platform/async/runtime.hpp"
#include "platform/pool/detail/signal.hpp"
#include "support/co_assert.hpp"

namespace {

namespace asio = boost::asio;
using platform::pool::detail::Clock;
using platform::pool::detail::Signal;
using namespace std::chrono_literals;

void run(std::function<asio::awaitable<void>(asio::any_io_executor)> body) {
  platform::async::Runtime rt(4);
  auto ex = rt.executor();
  rt.block_on([&]() -> asio::awaitable<void> { co_await body(ex); }());
}

TEST(PoolSignal, KeepsANotificationAndEndsAtTheDeadline) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Signal s(ex);
    s.notify();
    EXPECT_TRUE(co_await s.wait_until(Clock::now() + 10s));
    const auto t0 = Clock::now();
    EXPECT_FALSE(co_await s.wait_until(t0 + 20ms));
    EXPECT_GE(Clock::now() - t0, 20ms);
  });
}

TEST(PoolSignal, WakeUpsAtTheDeadlineOnManyThreads) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    constexpr int kWaiters = 8;
    constexpr int kRounds = 300;
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int w = 0; w < kWaiters; ++w) {
      auto waiter = [ex, done]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          auto s = std::make_shared<Signal>(ex);
          const auto deadline = Clock::now() + std::chrono::microseconds(200 + (i % 7) * 50);
          // The notification comes from another thread near the deadline.
          asio::post(ex, [s, deadline] {
            std::this_thread::sleep_until(deadline);
            s->notify();
          });
          auto woke = co_await s->wait_until(deadline);
          (void)woke;
        }
        ++*done;
      };
      asio::co_spawn(ex, std::move(waiter), asio::detached);
    }
    const auto limit = Clock::now() + 120s;
    while (done->load() < kWaiters && Clock::now() < limit) {
      asio::steady_timer t(ex, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(done->load(), kWaiters);
  });
}

}  // namespace
