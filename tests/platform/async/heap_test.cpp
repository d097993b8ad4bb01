// The periodic release of free memory: after a quiet interval it takes the
// arenas' spare tops too, reaching the pool's and the runtime's threads while
// they run; under load it does the plain trim.
#include "platform/async/heap.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "platform/async/runtime.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::async::release_free_heap;

TEST(HeapRelease, AQuietIntervalGivesTheTopsBackAndABusyOneTrimsOnly) {
  platform::async::Runtime rt(3);
  asio::thread_pool own(1);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto release = [] { return release_free_heap(); };
    (void)co_await platform::async::run_blocking_on(own, release);  // the interval starts here
    asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_TRUE(co_await platform::async::run_blocking_on(own, release));
    // Far more jobs than a quiet interval of this length has.
    for (int i = 0; i < 2000; ++i) co_await platform::async::run_blocking([] {});
    EXPECT_FALSE(co_await platform::async::run_blocking_on(own, release));
    // Called from a pool thread, the release does not wait for itself.
    pause.expires_after(50ms);
    co_await pause.async_wait(asio::use_awaitable);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await platform::async::run_blocking(release));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }());
}

TEST(HeapRelease, AQuietIntervalIsOneWithFewJobsASecond) {
  using platform::async::quiet_interval;
  EXPECT_TRUE(quiet_interval(0, 1s));
  EXPECT_TRUE(quiet_interval(1100, 60s));
  EXPECT_FALSE(quiet_interval(1300, 60s));
  EXPECT_FALSE(quiet_interval(0, 0s));
}
