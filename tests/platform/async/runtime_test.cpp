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
