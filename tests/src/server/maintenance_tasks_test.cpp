/*
 * Drives the purgatory upkeep passes with a PurgatoryUpkeep whose callbacks are lambdas that count
 * or record their calls and return chosen numbers. Single passes are compared with the exact log
 * lines they leave, so a silent pass is checked as strictly as a talkative one. The loops run as
 * tasks of a TaskGroup while the test polls atomic counters, and the group is shut down before the
 * final counts are compared.
 */
#include "src/maintenance_tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

#include "platform/async/runtime.hpp"
#include "platform/async/task_group.hpp"
#include "platform/base/log.hpp"
#include "tests/support/log_capture.hpp"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(MaintenanceTasks, APurgatoryPassLogsOnlyWhatItRemoved) {
  vesk::testing::LogCapture log;
  platform::async::Runtime rt(1);
  struct Case {
    PurgatoryCleanupCounts counts;
    std::size_t refs;
    // An empty list means the pass must log nothing. In the second case 3 PR events plus 4 refs
    // give the 7 in the text; in the third, 2 refs alone are enough for a line.
    std::vector<std::string> lines;
  } cases[] = {
      {{0, 0, 0}, 0, {}},
      // The refs removed count as pull-request events.
      {{1, 2, 3}, 4, {"Purgatory cleanup: removed 1 announcements, 2 state events, 7 PR events"}},
      {{0, 0, 0}, 2, {"Purgatory cleanup: removed 0 announcements, 0 state events, 2 PR events"}},
  };
  for (const auto& c : cases) {
    PurgatoryUpkeep upkeep;
    // Each callback stores the tick at which it ran, so 1 and 2 prove that the refs go first. A
    // callback that never ran leaves 0 and fails.
    int order = 0, refs_at = 0, cleanup_at = 0;
    upkeep.cleanup_standard_pr_refs = [&]() -> asio::awaitable<std::size_t> {
      refs_at = ++order;
      co_return c.refs;
    };
    upkeep.cleanup = [&] {
      cleanup_at = ++order;
      return c.counts;
    };
    rt.block_on(run_purgatory_cleanup_once(upkeep));
    EXPECT_EQ(refs_at, 1);
    EXPECT_EQ(cleanup_at, 2);
    EXPECT_EQ(log.take_messages(), c.lines);
  }

  PurgatoryUpkeep expiry;
  std::vector<std::chrono::seconds> keeps;
  // Captured by reference: the first pass sees 0 and must stay silent, the second sees 3 and
  // accounts for the single line expected below.
  std::size_t removed = 0;
  expiry.cleanup_expired_events = [&](std::chrono::seconds keep) {
    keeps.push_back(keep);
    return removed;
  };
  run_expired_events_once(expiry, kExpiredEventsKeep);
  removed = 3;
  run_expired_events_once(expiry, kExpiredEventsKeep);
  // 604800 seconds are 7 x 86400, the seven days named in the log text.
  EXPECT_EQ(keeps, (std::vector<std::chrono::seconds>{604800s, 604800s}));
  EXPECT_EQ(log.take_messages(),
            (std::vector<std::string>{"Expired event cleanup: removed 3 old expired event records (>7 days)"}));
}

TEST(MaintenanceTasks, LoopsRunTheirFirstPassAtOnceAndThenPerInterval) {
  platform::async::Runtime rt(2);
  std::atomic<int> cleanups = 0, expiries = 0;
  PurgatoryUpkeep upkeep;
  upkeep.cleanup = [&] {
    ++cleanups;
    return PurgatoryCleanupCounts{};
  };
  upkeep.cleanup_expired_events = [&](std::chrono::seconds) {
    ++expiries;
    return std::size_t{0};
  };
  rt.block_on([&]() -> asio::awaitable<void> {
    platform::async::TaskGroup tasks(co_await asio::this_coro::executor);
    // Intervals far beyond the test: only the first pass can have run.
    tasks.spawn("cleanup", run_purgatory_cleanup_loop(upkeep, 1h));
    tasks.spawn("expired", run_expired_events_loop(upkeep, 1h, kExpiredEventsKeep));
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Gives up after 500 waits of 10 ms, about five seconds, so a loop that never starts fails the
    // checks below instead of hanging.
    for (int i = 0; i < 500 && (cleanups == 0 || expiries == 0); ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await tasks.shutdown();
  }());
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(expiries, 1);

  // A short interval gives further passes.
  cleanups = 0;
  rt.block_on([&]() -> asio::awaitable<void> {
    platform::async::TaskGroup tasks(co_await asio::this_coro::executor);
    tasks.spawn("cleanup", run_purgatory_cleanup_loop(upkeep, 20ms));
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 1000 && cleanups < 3; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await tasks.shutdown();
  }());
  // At least, not exactly: another pass may run between the poll that sees 3 and the shutdown.
  EXPECT_GE(cleanups, 3);
}

}  // namespace
}  // namespace vesk::server
