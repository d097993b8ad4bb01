// The deletion maintenance task: its schedule (a pass at once, then one per
// interval counted from the start, missed ticks at once), its stop between
// passes, a stop channel closed without a stop, and one pass's two halves.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/async/timer.hpp"
#include "src/nostr/lifecycle/deletion/retention.hpp"
#include "src/nostr/lifecycle/deletion/runtime.hpp"
#include "tests/src/nostr/lifecycle/deletion/deletion_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using vesk::nostr::lifecycle::HoldingMetadata;
using vesk::nostr::lifecycle::HoldingSource;
using vesk::nostr::lifecycle::Tombstones;
using vesk::nostr::lifecycle::deletion::DeletionCleanupTask;
using vesk::nostr::lifecycle::deletion::DeletionRuntime;
using vesk::nostr::lifecycle::deletion::MaintenancePass;
using vesk::nostr::lifecycle::deletion::unix_now;

// What the passes saw: when each began and ended, and its first-pass flag.
struct Passes {
  std::mutex mu;
  std::vector<Clock::time_point> began, ended;
  std::vector<bool> first;
  std::size_t count() {
    std::lock_guard lock(mu);
    return ended.size();
  }
};

// A pass that takes `length` on its first run and no time afterwards.
MaintenancePass recording(std::shared_ptr<Passes> seen, Clock::duration first_length) {
  return [seen, first_length](bool first) -> asio::awaitable<void> {
    bool initial;
    {
      std::lock_guard lock(seen->mu);
      seen->began.push_back(Clock::now());
      seen->first.push_back(first);
      initial = seen->began.size() == 1;
    }
    if (initial) co_await platform::async::sleep_for(first_length);
    std::lock_guard lock(seen->mu);
    seen->ended.push_back(Clock::now());
  };
}

// Polls until `done` holds or the limit passes; whether it held.
asio::awaitable<bool> wait_for(std::function<bool()> done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) co_return false;
    co_await platform::async::sleep_for(5ms);
  }
  co_return true;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(MaintenanceTask, RunsAtOnceThenOnScheduleWithMissedTicksAtOnce) {
  platform::async::Runtime rt{2};
  auto seen = std::make_shared<Passes>();
  const auto interval = 400ms;
  const auto start = Clock::now();
  auto body = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto task = DeletionRuntime::spawn_loop(executor, interval, recording(seen, 1000ms));
    std::function<bool()> four = [&] { return seen->count() >= 4; };
    const bool reached = co_await wait_for(four);
    EXPECT_TRUE(reached);
    co_await DeletionCleanupTask::shutdown(std::move(task));
  };
  rt.block_on(body());

  std::lock_guard lock(seen->mu);
  ASSERT_GE(seen->began.size(), 4u);
  EXPECT_LT(seen->began[0] - start, 300ms);  // the first pass does not wait for an interval
  EXPECT_TRUE(seen->first[0]);
  for (std::size_t i = 1; i < seen->first.size(); ++i) EXPECT_FALSE(seen->first[i]);
  // The first pass overran the ticks due at 400 and 800 ms: both follow at
  // once. The tick at 1200 ms is not brought forward.
  EXPECT_LT(seen->began[1] - seen->ended[0], 200ms);
  EXPECT_LT(seen->began[2] - seen->ended[1], 200ms);
  EXPECT_GE(seen->began[3] - start, 1200ms - 20ms);
}

TEST(MaintenanceTask, AStopDuringAPassEndsTheTaskOnceThatPassIsDone) {
  platform::async::Runtime rt{2};
  auto seen = std::make_shared<Passes>();
  vesk::testing::LogCapture logs;
  std::size_t ended_at_stop = 99;
  auto body = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto task = DeletionRuntime::spawn_loop(executor, 50ms, recording(seen, 500ms));
    std::function<bool()> begun = [&] {
      std::lock_guard lock(seen->mu);
      return !seen->began.empty();
    };
    const bool reached = co_await wait_for(begun);
    EXPECT_TRUE(reached);
    co_await DeletionCleanupTask::shutdown(std::move(task));
    ended_at_stop = seen->count();
  };
  rt.block_on(body());
  // Shut down only once the pass had ended, and no pass after it.
  EXPECT_EQ(ended_at_stop, 1u);
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->began.size(), 1u);
  EXPECT_TRUE(logs.has_message("Deletion lifecycle maintenance task received shutdown signal"));
}

TEST(MaintenanceTask, ADroppedHandleLeavesTheTimerInChargeWithoutSpinning) {
  platform::async::Runtime rt{2};
  auto seen = std::make_shared<Passes>();
  double wall = 0, cpu = 0;
  auto body = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    {
      auto task = DeletionRuntime::spawn_loop(executor, 300ms, recording(seen, 0ms));
    }
    std::function<bool()> one = [&] { return seen->count() >= 1; };
    const bool first = co_await wait_for(one);
    EXPECT_TRUE(first);
    const double cpu_before = cpu_seconds();
    const auto wall_before = Clock::now();
    std::function<bool()> four = [&] { return seen->count() >= 4; };
    const bool more = co_await wait_for(four);
    EXPECT_TRUE(more);
    wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    cpu = cpu_seconds() - cpu_before;
  };
  rt.block_on(body());
  // Passes keep coming on the timer, and waiting between them costs next to
  // no processor time.
  EXPECT_GE(wall, 0.8);
  EXPECT_LT(cpu, 0.5 * wall);
}

class MaintenancePassTest : public vesk::testing::DeletionFixture {
 protected:
  void SetUp() override {
    tombstones = std::make_shared<Tombstones>(tombstone_db);
    DeletionFixture::SetUp();
  }
  std::shared_ptr<vesk::testing::FaultyStore> tombstone_db =
      std::make_shared<vesk::testing::FaultyStore>(vesk::nostr::lifecycle::in_memory_database());
};

TEST_F(MaintenancePassTest, EachHalfRunsAndLogsWhateverTheOtherDid) {
  // Held long ago: expired under a one-hour retention.
  HoldingMetadata old;
  old.identifier = "repo";
  old.owner_pubkey = alice.public_key().hex();
  old.deleted_at = 1;
  old.source = HoldingSource::Nip09;
  ASSERT_TRUE(rt.block_on(holding->archive_event(sign(alice, 1, {}, 1), old)));
  DeletionRuntime runtime(service, holding, 3600, 60);

  vesk::testing::LogCapture logs;
  tombstone_db->fail_queries = true;
  rt.block_on(runtime.run_maintenance_pass(true));
  auto lines = logs.take_messages();
  EXPECT_EQ(lines, (std::vector<std::string>{"Deletion-request cleanup periodic pass failed",
                                             "Holding cleanup periodic pass completed"}));

  tombstone_db->fail_queries = false;
  holding_db->fail_queries = true;
  rt.block_on(runtime.run_maintenance_pass(false));
  EXPECT_EQ(logs.matching("INFO Deletion-request cleanup completed phase=periodic pass examined=0 "),
            std::vector<std::string>{"INFO Deletion-request cleanup completed phase=periodic pass examined=0 "
                                     "main_removed=0 tombstone_removed=0 metadata_removed=0 indefinitely_retained=0 "
                                     "skipped=0 failures=0"});
  EXPECT_EQ(logs.count("Holding cleanup periodic pass failed error=Failed to query holding metadata for cleanup"), 1u);

  // Nothing left to expire: the holding half says nothing.
  holding_db->fail_queries = false;
  logs.take_messages();
  rt.block_on(runtime.run_maintenance_pass(true));
  EXPECT_EQ(logs.count("Deletion-request cleanup completed phase=startup catch-up"), 1u);
  EXPECT_EQ(logs.take_messages(), std::vector<std::string>{"Deletion-request cleanup completed"});
}

}  // namespace
