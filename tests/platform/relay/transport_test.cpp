#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>

#include "platform/async/runtime.hpp"
#include "platform/relay/in_process_pipe.hpp"
#include "platform/relay/session_sink.hpp"
#include "tests/platform/relay/harness.hpp"

namespace asio = boost::asio;
namespace pr = platform::relay;

namespace {

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

pr::Message text(std::string s) { return pr::Message{std::move(s), false, false}; }

}  // namespace

// A writer waits while the lane holds its capacity unread, and goes on as
// soon as the reader takes a message.
TEST(InProcessPipe, WriterWaitsForTheReader) {
  platform::async::Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [a, b] = pr::make_in_process_pair(rt.executor(), 10);
    EXPECT_TRUE((co_await a->write(text("12345678"))).has_value());
    EXPECT_TRUE((co_await a->write(text("abcdefgh"))).has_value());  // 8 < 10 unread: taken
    std::atomic<bool> third_done{false};
    asio::co_spawn(
        rt.executor(),
        [&, w = a.get()]() -> asio::awaitable<void> {
          (void)co_await w->write(text("third"));
          third_done = true;
        },
        asio::detached);
    co_await sleep_ms(50);
    EXPECT_FALSE(third_done.load());
    auto m = co_await b->read();
    CO_ASSERT(m && *m);
    EXPECT_EQ((*m)->data, "12345678");  // 8 unread now: below the capacity
    for (int i = 0; i < 50 && !third_done; ++i) co_await sleep_ms(10);
    EXPECT_TRUE(third_done.load());
    (void)co_await b->read();
    m = co_await b->read();
    EXPECT_EQ((*m)->data, "third");
  }());
}

TEST(InProcessPipe, CloseEndsReadsCleanlyAndDroppingIsAReset) {
  platform::async::Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [a, b] = pr::make_in_process_pair(rt.executor());
    (void)co_await a->write(text("last"));
    co_await a->close();
    auto m = co_await b->read();
    CO_ASSERT(m && *m);
    EXPECT_EQ((*m)->data, "last");  // queued data still arrives
    m = co_await b->read();
    CO_ASSERT(m.has_value());
    EXPECT_FALSE(m->has_value());  // then a clean end
    EXPECT_FALSE((co_await a->write(text("after close"))).has_value());

    auto [c, d] = pr::make_in_process_pair(rt.executor());
    c.reset();
    auto r = co_await d->read();
    CO_ASSERT(!(r.has_value()));
    EXPECT_NE(r.error().message().find("Connection reset without closing handshake"), std::string::npos);
    EXPECT_FALSE((co_await d->write(text("to nobody"))).has_value());
  }());
}

// A client that stops reading is cut off once its backlog passes the bound,
// instead of making the relay hold everything.
TEST(SessionSink, CutsOffAtTheByteBound) {
  pr::SessionSink sink(100);
  EXPECT_TRUE(sink.push(std::string(60, 'a')));
  EXPECT_TRUE(sink.push(std::string(40, 'b')));
  EXPECT_FALSE(sink.is_cut_off());
  EXPECT_FALSE(sink.push("c"));
  EXPECT_TRUE(sink.is_cut_off());
  EXPECT_FALSE(sink.push("d"));

  // A single message larger than the bound still goes out when the queue is
  // empty, so one big stored event is not a reason to drop a client.
  pr::SessionSink roomy(10);
  EXPECT_TRUE(roomy.push(std::string(50, 'x')));
  EXPECT_FALSE(roomy.is_cut_off());
}

namespace {

// Sets its flag when the coroutine frame holding it is destroyed.
struct FrameGone {
  std::shared_ptr<std::atomic<bool>> flag;
  FrameGone(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  FrameGone(FrameGone&& o) noexcept = default;
  ~FrameGone() {
    if (flag) *flag = true;
  }
};

// Owns both ends and waits on one of them: nobody will ever wake it.
asio::awaitable<void> read_own_pipe(std::unique_ptr<pr::MessageTransport> a,
                                    [[maybe_unused]] std::unique_ptr<pr::MessageTransport> b,
                                    [[maybe_unused]] FrameGone gone, std::atomic<bool>& parked) {
  parked = true;
  (void)co_await a->read();
  ADD_FAILURE() << "the read was woken";
}

}  // namespace

// A reader parked on a pipe that only its own frame owns is released with the
// runtime, instead of keeping itself and the pipe alive for ever.
TEST(InProcessPipe, AReaderNobodyWakesIsReleasedWithTheRuntime) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  {
    platform::async::Runtime rt(2);
    std::atomic<bool> parked{false};
    rt.block_on([&]() -> asio::awaitable<void> {
      auto [a, b] = pr::make_in_process_pair(rt.executor());
      asio::co_spawn(rt.executor(), read_own_pipe(std::move(a), std::move(b), FrameGone(gone), parked),
                     asio::detached);
      while (!parked) co_await sleep_ms(1);
      co_await sleep_ms(20);
    }());
    EXPECT_FALSE(*gone);
  }
  EXPECT_TRUE(*gone);
}
