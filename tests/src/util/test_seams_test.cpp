// The test seams are dead without VESK_TEST=1, read a duration only from
// plain digits, and hold a pause point until it is released.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <thread>

#include "src/util/test_seams.hpp"
#include "support/pause_points.hpp"

namespace vesk::test_seams {
namespace {

using namespace std::chrono_literals;

TEST(TestSeams, AreOffWithoutTestMode) {
  ::unsetenv("VESK_TEST");
  ::setenv("VESK_TEST_SOME_BOUND_MS", "250", 1);
  ::setenv("VESK_TEST_PAUSE_DIR", "/nonexistent", 1);
  ::setenv("VESK_TEST_PAUSE_AT", "here", 1);
  reload();
  EXPECT_FALSE(enabled());
  EXPECT_EQ(duration("some_bound"), std::nullopt);
  EXPECT_FALSE(pause_armed("here"));
  pause_point("here");  // returns at once
}

TEST(TestSeams, DurationsAndPausesInTestMode) {
  vesk::testing::PausePoints pauses;
  for (const auto& [k, v] : pauses.env({"first", "second"})) ::setenv(k.c_str(), v.c_str(), 1);
  ::setenv("VESK_TEST_SOME_BOUND_MS", "250", 1);
  ::setenv("VESK_TEST_SIGNED_BOUND_MS", "-5", 1);
  ::setenv("VESK_TEST_EMPTY_BOUND_MS", "", 1);
  reload();
  EXPECT_TRUE(enabled());
  EXPECT_EQ(duration("some_bound"), 250ms);
  EXPECT_EQ(duration("signed_bound"), std::nullopt);
  EXPECT_EQ(duration("empty_bound"), std::nullopt);
  EXPECT_EQ(duration("unset_bound"), std::nullopt);
  EXPECT_TRUE(pause_armed("first"));
  EXPECT_FALSE(pause_armed("third"));

  // Blocking form: held until released.
  std::atomic<bool> passed{false};
  std::thread t([&] {
    pause_point("first");
    passed = true;
  });
  ASSERT_TRUE(pauses.wait_reached("first"));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(passed.load());
  pauses.release("first");
  t.join();
  EXPECT_TRUE(passed.load());

  // Coroutine form: the io_context keeps running other work meanwhile.
  boost::asio::io_context io;
  bool resumed = false;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> {
        co_await pause_point_async("second");
        resumed = true;
      },
      boost::asio::detached);
  std::thread releaser([&] {
    if (pauses.wait_reached("second")) pauses.release("second");
  });
  io.run_for(10s);
  releaser.join();
  EXPECT_TRUE(resumed);
}

}  // namespace
}  // namespace vesk::test_seams
