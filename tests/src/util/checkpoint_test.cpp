/*
 * Drives the periodic checkpoint task on a real two-thread runtime with short intervals, and
 * checks its timing, shutdown, thread use and error logging. The jobs record what they did in
 * locals of the test, guarded by a mutex or atomic because they run on another thread than the
 * test's coroutine. The coroutine sleeps or polls while the task runs, then ends it by awaiting
 * shutdown or by dropping the handle. Log output is collected by a sink that the test installs and
 * takes out again before reading it.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "src/util/checkpoint.hpp"

namespace vesk::checkpoint {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Suspends the awaiting coroutine on a timer of its own executor, so the runtime's thread stays
// free. The jobs below use std::this_thread::sleep_for instead, which really occupies their
// thread.
asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class Capture : public platform::log::Sink {
 public:
  bool enabled(platform::log::Level, std::string_view) const override { return true; }
  void write(platform::log::Level, std::string_view target, std::string_view message,
             std::span<const platform::log::Field> fields) override {
    // Messages can come from a job's thread while the test runs on another, hence the lock. The
    // line is built as target, message, then name=value per field; the level is not kept, so
    // expectations cannot check it.
    std::lock_guard lock(mu);
    std::string line = std::string(target) + " " + std::string(message);
    for (const auto& f : fields) line += " " + f.name + "=" + f.value;
    lines.push_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
};

TEST(Checkpoint, FirstRunAfterOneIntervalAndSpacedFromTheJobsEnd) {
  platform::async::Runtime rt(2);
  std::mutex mu;
  std::vector<Clock::time_point> starts, ends;  // guarded by mu
  auto t0 = Clock::now();
  // The closure is a temporary that lives until block_on returns, which keeps its captured
  // references valid for the whole life of the coroutine.
  rt.block_on([&]() -> asio::awaitable<void> {
    auto task = CheckpointTask::start(co_await asio::this_coro::executor, 300ms, [&] {
      { std::lock_guard l(mu); starts.push_back(Clock::now()); }
      std::this_thread::sleep_for(50ms);
      std::lock_guard l(mu);
      ends.push_back(Clock::now());
    });
    co_await sleep_for(100ms);
    {
      std::lock_guard l(mu);
      EXPECT_TRUE(starts.empty());
    }
    // With a 300ms interval and a 50ms job, runs start at about 300ms and 650ms, so two fit into
    // the 1000ms slept in total, with room for slow scheduling.
    co_await sleep_for(900ms);
    co_await CheckpointTask::shutdown(std::move(task));
  }());
  ASSERT_GE(starts.size(), 2u);
  EXPECT_GE(starts[0] - t0, 300ms);
  // The next run waits a full interval after the previous one ended.
  EXPECT_GE(starts[1] - ends[0], 300ms);
  // Equal counts mean that shutdown waited for a job that was under way; otherwise a start could
  // lack its end.
  EXPECT_EQ(starts.size(), ends.size());
}

TEST(Checkpoint, ShutdownLetsARunningJobFinishAndStartsNoOther) {
  platform::async::Runtime rt(2);
  std::atomic<int> started{0}, finished{0};
  rt.block_on([&]() -> asio::awaitable<void> {
    auto task = CheckpointTask::start(co_await asio::this_coro::executor, 20ms, [&] {
      ++started;
      std::this_thread::sleep_for(150ms);
      ++finished;
    });
    // Polls for at most about a second. Shutdown has to be requested while the job is inside its
    // 150ms sleep, or the test would not exercise a running job.
    for (int i = 0; i < 200 && started.load() == 0; ++i) co_await sleep_for(5ms);
    EXPECT_EQ(started.load(), 1);  // inside the first job
    co_await CheckpointTask::shutdown(std::move(task));
    EXPECT_EQ(finished.load(), 1);
    // Three intervals long, enough for another run to show itself if the loop were still alive.
    co_await sleep_for(60ms);
  }());
  EXPECT_EQ(started.load(), 1);
}

// Each run builds large documents: on whichever pool thread was free it
// would leave its working set in one allocator arena after another.
TEST(Checkpoint, EveryRunIsOnTheSameThreadAndNoneOnTheBlockingPool) {
  platform::async::Runtime rt(2);
  std::mutex mu;
  std::set<std::thread::id> job_threads, pool_threads;  // guarded by mu
  std::atomic<int> runs{0};
  rt.block_on([&]() -> asio::awaitable<void> {
    auto task = CheckpointTask::start(co_await asio::this_coro::executor, 5ms, [&] {
      std::lock_guard l(mu);
      job_threads.insert(std::this_thread::get_id());
      ++runs;
    });
    // Keep the blocking pool busy meanwhile, so free pool threads abound.
    for (int i = 0; i < 200 && runs.load() < 8; ++i) {
      auto note = [&] {
        std::lock_guard l(mu);
        pool_threads.insert(std::this_thread::get_id());
      };
      co_await platform::async::run_blocking(std::move(note));
      co_await sleep_for(2ms);
    }
    co_await CheckpointTask::shutdown(std::move(task));
  }());
  ASSERT_GE(runs.load(), 8);
  // This must be an ASSERT, since the next line dereferences the first element of the set.
  ASSERT_EQ(job_threads.size(), 1u);
  EXPECT_FALSE(pool_threads.contains(*job_threads.begin()));
}

TEST(Checkpoint, DroppedHandleEndsTheLoopAndAFailingJobIsLogged) {
  auto capture = std::make_shared<Capture>();
  platform::log::install(capture);
  platform::async::Runtime rt(2);
  std::atomic<int> runs{0};
  rt.block_on([&]() -> asio::awaitable<void> {
    {
      auto task = CheckpointTask::start(co_await asio::this_coro::executor, 20ms, [&] {
        ++runs;
        throw std::runtime_error("disk on fire");
      });
      // A failure does not stop the loop: wait for a second run.
      for (int i = 0; i < 200 && runs.load() < 2; ++i) co_await sleep_for(10ms);
      EXPECT_GE(runs.load(), 2);
    }
    co_await sleep_for(30ms);  // the stop request reaches the loop
    // The count is taken only after the stop has had time to arrive. The 100ms that follow would
    // hold about five more intervals.
    int seen = runs.load();
    co_await sleep_for(100ms);
    EXPECT_EQ(runs.load(), seen);
  }());
  platform::log::install(nullptr);
  std::lock_guard l(capture->mu);
  ASSERT_FALSE(capture->lines.empty());
  // Only the first line is compared, because the number of failing runs, and so of lines, depends
  // on timing.
  EXPECT_EQ(capture->lines[0], "vesk_quorl::checkpoint Checkpoint worker failed error=disk on fire");
}

TEST(Checkpoint, SnapshotJobTriesBothFilesAndWarnsForEachFailure) {
  auto capture = std::make_shared<Capture>();
  platform::log::install(capture);
  std::vector<std::filesystem::path> written;
  SnapshotWriters writers{
      [&](const std::filesystem::path& p) -> platform::Result<void> {
        written.push_back(p);
        return platform::fail("purgatory busy");
      },
      [&](const std::filesystem::path& p) -> platform::Result<void> {
        written.push_back(p);
        return {};
      }};
  snapshot_job("/data/git", writers)();
  platform::log::install(nullptr);
  // The first writer fails, yet the second path is still written: one failure must not cost the
  // other snapshot.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], "/data/git/purgatory-state.json");
  EXPECT_EQ(written[1], "/data/git/rejected-events-cache.json");
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_EQ(capture->lines[0], "vesk_quorl::server Failed to checkpoint purgatory state error=purgatory busy");
}

}  // namespace
}  // namespace vesk::checkpoint
