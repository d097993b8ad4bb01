/*
 * Drives the periodic upkeep passes, first one at a time and then through their loops, and checks
 * what they remove, log and call. An upkeep object is a set of replaceable callbacks: the first
 * test binds real ones over a git repository on disk, the others plug in counters and fixed
 * results. The purgatory pass and the loops are coroutines on a test runtime, while a single
 * expired-events pass is a plain call. Loops are stopped by shutting down their task group before
 * the counters they write go away.
 */
#include "src/app/maintenance_tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

#include "platform/async/runtime.hpp"
#include "platform/async/task_group.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/app/purgatory_upkeep.hpp"
#include "src/git/commands.hpp"
#include "src/git/names.hpp"
#include "tests/platform/relay/test_store.hpp"
#include "tests/src/git/git_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The server's binding: an early-push ref whose pull-request event never
// came goes with the expired placeholder, and counts as a PR event.
TEST(MaintenanceTasks, CleanupPassRemovesAnExpiredPlaceholderRef) {
  namespace pn = platform::nostr;
  vesk::testing::TempDir root;
  auto purgatory = std::make_shared<purgatory::Purgatory>(root.path.string());
  auto store = std::make_shared<relay_test::TestStore>();
  auto locks = nostr::lifecycle::RepositoryLifecycleLocks::for_git_data_path(root.path);
  const auto owner = pn::Keys::generate().public_key();
  const auto repo = *git::resolve_repo_path(root.path, pn::encode_npub(owner), "demo");
  std::filesystem::create_directories(repo.parent_path());
  vesk::testing::git(root.path, {"init", "--bare", "--quiet", repo.string()});
  // `mktree` with empty input writes the empty tree, which is enough for a commit in a bare
  // repository without any working files.
  const std::string tree = vesk::testing::git(repo, {"mktree"}, std::string());
  const std::string commit = vesk::testing::git(repo, {"commit-tree", tree, "-m", "early"});
  const std::string id(64, 'c');
  purgatory->add_standard_pr_placeholder(id, commit, owner, "demo");
  // Ref and placeholder share the id and the commit. The ref is a real one, so the pass has
  // something to delete on disk.
  vesk::testing::git(repo, {"update-ref", "refs/nostr/" + id, commit});
  // Dates the expiry one second back, so the entry is already due and the test needs no waiting.
  purgatory->prs().modify(id, [](purgatory::PrPurgatoryEntry& e) { e.expires_at = std::chrono::steady_clock::now() - 1s; });

  PurgatoryUpkeep upkeep = purgatory_upkeep(purgatory);
  bind_standard_pr_refs_cleanup(upkeep, purgatory, locks, store);
  int naughty_expiries = 0;
  // Replaced by a counter, which shows that the same pass also calls this hook, exactly once.
  upkeep.expire_git_naughty_domains = [&] { ++naughty_expiries; };
  vesk::testing::LogCapture log;
  platform::async::Runtime rt(2);
  rt.block_on(run_purgatory_cleanup_once(upkeep));
  EXPECT_FALSE(git::get_ref_commit(repo, "refs/nostr/" + id).has_value());
  EXPECT_FALSE(purgatory->find_pr(id));
  EXPECT_EQ(naughty_expiries, 1);
  EXPECT_EQ(log.count("Purgatory cleanup: removed 0 announcements, 0 state events, 1 PR events"), 1u);
}

// A pass that removed nothing must stay silent, hence the empty list in the first case. In the
// second, 3 events from the cleanup and 4 refs add up to the 7 logged. In the third, removed refs
// alone are enough to produce a line.
TEST(MaintenanceTasks, APurgatoryPassLogsOnlyWhatItRemoved) {
  vesk::testing::LogCapture log;
  platform::async::Runtime rt(1);
  struct Case {
    PurgatoryCleanupCounts counts;
    std::size_t refs;
    std::vector<std::string> lines;
  } cases[] = {
      {{0, 0, 0}, 0, {}},
      // The refs removed count as pull-request events.
      {{1, 2, 3}, 4, {"Purgatory cleanup: removed 1 announcements, 2 state events, 7 PR events"}},
      {{0, 0, 0}, 2, {"Purgatory cleanup: removed 0 announcements, 0 state events, 2 PR events"}},
  };
  for (const auto& c : cases) {
    PurgatoryUpkeep upkeep;
    // One shared counter stamps both callbacks: 1 for the ref removal and 2 for the purgatory
    // cleanup prove that the refs go first and that neither callback runs twice.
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
    // Taking the messages empties the capture, so each case is compared with its own lines alone.
    EXPECT_EQ(log.take_messages(), c.lines);
  }

  PurgatoryUpkeep expiry;
  std::vector<std::chrono::seconds> keeps;
  // Captured by reference: the first pass returns 0 and logs nothing, the second returns 3 and
  // logs one line.
  std::size_t removed = 0;
  expiry.cleanup_expired_events = [&](std::chrono::seconds keep) {
    keeps.push_back(keep);
    return removed;
  };
  run_expired_events_once(expiry, kExpiredEventsKeep);
  removed = 3;
  run_expired_events_once(expiry, kExpiredEventsKeep);
  // 604800 seconds are 7 days of 86400, the same span the message names. Both passes must hand the
  // keep time on unchanged.
  EXPECT_EQ(keeps, (std::vector<std::chrono::seconds>{604800s, 604800s}));
  EXPECT_EQ(log.take_messages(),
            (std::vector<std::string>{"Expired event cleanup: removed 3 old expired event records (>7 days)"}));
}

TEST(MaintenanceTasks, LoopsRunTheirFirstPassAtOnceAndThenPerInterval) {
  platform::async::Runtime rt(2);
  // Atomic because the passes and the polling below may run on different runtime threads.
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
    // Polls every 10 ms for about 5 seconds at most (500 rounds), and stops early once both
    // counters have moved.
    for (int i = 0; i < 500 && (cleanups == 0 || expiries == 0); ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // Ends the loops while `upkeep` and the counters still exist; left alone, they would be
    // waiting out their hour.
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
    // Allows about 10 seconds for three passes, which at a 20 ms interval normally need far less.
    for (int i = 0; i < 1000 && cleanups < 3; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await tasks.shutdown();
  }());
  // At least, not exactly: further passes can finish between the last poll and the shutdown.
  EXPECT_GE(cleanups, 3);
}

}  // namespace
}  // namespace vesk::server
