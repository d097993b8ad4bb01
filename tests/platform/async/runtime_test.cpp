#include "platform/async/runtime.hpp"

#include <gtest/gtest.h>

#include <string>

namespace asio = boost::asio;
using platform::async::Runtime;
using platform::async::run_blocking;

TEST(Runtime, BlockingWorkResumesOnTheCallersExecutor) {
  Runtime rt(2);
  auto result = rt.block_on([]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto io_thread = std::this_thread::get_id();
    std::thread::id job_thread;
    auto v = co_await run_blocking([&] {
      job_thread = std::this_thread::get_id();
      return std::string("done");
    });
    EXPECT_NE(job_thread, io_thread);
    EXPECT_TRUE(ex == co_await asio::this_coro::executor);
    co_return v;
  }());
  EXPECT_EQ(result, "done");
}

TEST(Runtime, BlockOnRunsAgainAfterAnEarlierCall) {
  Runtime rt(2);
  for (int i = 0; i < 3; ++i) {
    auto v = rt.block_on([](int n) -> asio::awaitable<std::string> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return std::string(static_cast<std::size_t>(n + 1), 'x');
    }(i));
    EXPECT_EQ(v, std::string(static_cast<std::size_t>(i + 1), 'x'));
  }
}

// g++ 12 destroys a braced temporary (a lambda with captures, an aggregate)
// twice when it stands inside a co_await expression; naming it first is safe.
TEST(Runtime, NamedJobWithOwningCapturesRunsManyTimes) {
  Runtime rt(2);
  std::string text(100, 'x');
  auto total = rt.block_on([&]() -> asio::awaitable<size_t> {
    size_t sum = 0;
    for (int i = 0; i < 200; ++i) {
      auto job = [copy = text]() { return copy.size(); };
      sum += co_await run_blocking(std::move(job));
    }
    co_return sum;
  }());
  EXPECT_EQ(total, 200u * 100u);
}

TEST(Runtime, MoveOnlyJobsAndVoidResults) {
  Runtime rt(2);
  auto value = rt.block_on([]() -> asio::awaitable<int> {
    auto owned = std::make_unique<int>(41);
    auto job = [p = std::move(owned)]() { return *p + 1; };
    int v = co_await run_blocking(std::move(job));
    bool ran = false;
    auto side = [&ran] { ran = true; };
    co_await run_blocking(side);
    EXPECT_TRUE(ran);
    co_return v;
  }());
  EXPECT_EQ(value, 42);
}
