// The coroutine form of the reconciliation loop, over an awaited transport.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/runtime.hpp"
#include "platform/negentropy/client_async.hpp"
#include "platform/negentropy/server_session.hpp"

namespace neg = platform::negentropy;
namespace asio = boost::asio;

namespace {

std::vector<neg::Item> numbered(int from, int to) {
  std::vector<neg::Item> items;
  for (int i = from; i < to; ++i) {
    neg::Item it{static_cast<std::uint64_t>(1000 + i / 3), {}};
    it.id[0] = static_cast<std::uint8_t>(i >> 8);
    it.id[1] = static_cast<std::uint8_t>(i);
    it.id[31] = 0x5a;
    items.push_back(it);
  }
  return items;
}

}  // namespace

TEST(NegentropyAsync, ReconcilesOverAnAwaitedTransport) {
  platform::async::Runtime rt(2);
  auto server = neg::ServerSession::open(numbered(0, 3000));
  ASSERT_TRUE(server);
  std::vector<neg::Step> steps;
  auto summary = rt.block_on(neg::reconcile_async(
      numbered(100, 3100), [&](neg::Step step, std::string_view msg) -> asio::awaitable<platform::Result<std::string>> {
        steps.push_back(step);
        std::string copy(msg);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return server->answer(copy);
      }));
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->have.size(), 100u);
  EXPECT_EQ(summary->need.size(), 100u);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), neg::Step::Open);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), neg::Step::Open), 1);
}

TEST(NegentropyAsync, ReturnsTheTransportsError) {
  platform::async::Runtime rt(1);
  auto summary = rt.block_on(neg::reconcile_async(
      numbered(0, 10), [](neg::Step, std::string_view) -> asio::awaitable<platform::Result<std::string>> {
        co_return platform::fail("closed: relay went away");
      }));
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().display(), "closed: relay went away");
}
