// The fetch queue's one-second loop: due times and backoff with a moved
// `now`, ticks that remove, skip or start identifiers, and the identifier
// task's end however its sync goes.
#include "src/purgatory/sync/loop.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/async/task_group.hpp"

#include "src/purgatory/sync/throttle.hpp"
#include "tests/src/purgatory/sync/fake_sync_context.hpp"
#include "tests/src/purgatory/sync/sync_test_support.hpp"
#include "tests/src/purgatory/test_ids.hpp"

namespace vesk::purgatory::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeSyncContext;
using testing::ManagerFixture;
using Plan = FakeSyncContext::FetchPlan;

const std::string X = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string A1 = "https://a.example/r1.git", B1 = "https://b.example/r1.git";

struct LoopFixture : ManagerFixture {
  Purgatory purgatory{tree.root.path.string()};
  std::shared_ptr<ThrottleManager> m = manager(kFetchPassesInFlight, kFetchPassStartsPerWindow);
  std::shared_ptr<FakeSyncContext> ctx = std::make_shared<FakeSyncContext>(tree.root.path);

  // The hand-moved clock runs a second ahead of the real one, by which the
  // queue sets due times, so entries queued with no delay are due by it.
  LoopFixture() { clock->advance(1s); }

  // A held state event for the identifier, so the purgatory counts it pending.
  void hold(const std::string& identifier) {
    platform::nostr::Event e;
    e.id = test_ids::id('e');
    e.kind = 30618;
    purgatory.hold_state({e, identifier, test_ids::key('1')});
  }
  SyncLoopParts parts() { return SyncLoopParts{purgatory, ctx, m, nullptr, clock}; }
  std::optional<SyncQueueEntry> entry(const std::string& id) const { return purgatory.sync_queue().get(id); }
  void run_task(const std::string& id) {
    ASSERT_TRUE(mark_sync_in_progress(purgatory, id));
    rt.block_on(run_identifier_sync_task(parts(), id));
  }
};

TEST(SyncBackoffTest, IncompletePassesBackOffAndARequeueRestartsTheSequence) {
  LoopFixture f;
  f.purgatory.enqueue_sync("demo", 0ms);
  auto now = f.entry("demo")->next_attempt;
  auto pass = [&] {
    EXPECT_EQ(collect_due_identifiers(f.purgatory, now), std::vector<std::string>{"demo"});
    EXPECT_TRUE(mark_sync_in_progress(f.purgatory, "demo"));
    EXPECT_TRUE(collect_due_identifiers(f.purgatory, now).empty());  // in progress
    finish_sync_pass(f.purgatory, "demo", false, true, now);
    auto e = *f.entry("demo");
    EXPECT_FALSE(e.in_progress);
    auto wait = std::chrono::duration_cast<std::chrono::seconds>(e.next_attempt - now);
    // Not due a moment before its time.
    EXPECT_TRUE(collect_due_identifiers(f.purgatory, e.next_attempt - 1ms).empty());
    now = e.next_attempt;
    return wait.count();
  };
  for (long expected : {20, 40, 80, 120, 120, 120}) EXPECT_EQ(pass(), expected);
  // A re-queue keeps the earlier due time but starts the backoff afresh.
  f.purgatory.enqueue_sync("demo", 3600s);
  EXPECT_EQ(f.entry("demo")->next_attempt, now);
  EXPECT_EQ(f.entry("demo")->attempts, 0u);
  EXPECT_EQ(pass(), 20);
  EXPECT_EQ(pass(), 40);
}

TEST(SyncBackoffTest, LaterDueTimeSetDuringThePassIsKept) {
  LoopFixture f;
  f.purgatory.enqueue_sync("demo", 180s);
  const auto due = f.entry("demo")->next_attempt;
  ASSERT_TRUE(mark_sync_in_progress(f.purgatory, "demo"));
  ASSERT_FALSE(mark_sync_in_progress(f.purgatory, "demo"));  // never two tasks
  finish_sync_pass(f.purgatory, "demo", false, true, due - 100s);
  auto e = *f.entry("demo");
  EXPECT_EQ(e.next_attempt, due);
  EXPECT_EQ(e.attempts, 0u);
  EXPECT_FALSE(e.in_progress);
}

TEST(SyncBackoffTest, CompleteOrNothingPendingLeavesTheQueue) {
  for (auto [complete, pending] : {std::pair{true, true}, {false, false}, {true, false}}) {
    LoopFixture f;
    f.purgatory.enqueue_sync("demo", 0ms);
    ASSERT_TRUE(mark_sync_in_progress(f.purgatory, "demo"));
    finish_sync_pass(f.purgatory, "demo", complete, pending, f.clock->now());
    EXPECT_FALSE(f.entry("demo")) << complete << pending;
    EXPECT_EQ(f.logs.count("Sync complete - removed from sync queue"), 1u);
  }
  LoopFixture gone;  // an entry removed meanwhile is not brought back
  finish_sync_pass(gone.purgatory, "demo", false, true, gone.clock->now());
  EXPECT_FALSE(gone.entry("demo"));
}

TEST(SyncTickTest, RemovesIdlersSkipsRunningOnesAndStartsOneTaskPerDueIdentifier) {
  LoopFixture f;
  f.hold("busy");
  f.hold("held");
  f.ctx->add_repo("held", {A1});
  f.ctx->add_repo("busy", {A1});
  f.ctx->plan(A1, Plan{{}, false, true});  // the fetch waits for release
  f.purgatory.enqueue_sync("idle", 0ms);   // nothing held for it
  f.purgatory.enqueue_sync("held", 0ms);
  f.purgatory.enqueue_sync("later", 60s);
  f.hold("later");
  f.purgatory.enqueue_sync("busy", 0ms);
  ASSERT_TRUE(mark_sync_in_progress(f.purgatory, "busy"));
  const auto now = std::chrono::steady_clock::now() + 1s;
  EXPECT_EQ(run_sync_tick(f.parts(), f.rt.executor(), now), 1u);
  EXPECT_FALSE(f.entry("idle"));
  EXPECT_TRUE(f.entry("held")->in_progress);
  EXPECT_FALSE(f.entry("later")->in_progress);
  // Queued again while its task runs: still no second task.
  f.purgatory.enqueue_sync("held", 0ms);
  EXPECT_EQ(run_sync_tick(f.parts(), f.rt.executor(), now), 0u);
  f.ctx->release(A1);
  EXPECT_TRUE(f.rt.block_on(testing::eventually([&] { return !f.entry("held")->in_progress; })));
  EXPECT_EQ(f.entry("held")->attempts, 1u);  // the fetch brought nothing
}

TEST(SyncTaskTest, PassThatFetchesEverythingRemovesTheIdentifier) {
  LoopFixture f;
  f.hold("demo");
  f.ctx->add_repo("demo", {A1}, {X});
  f.ctx->plan(A1, Plan{{X}});
  f.purgatory.enqueue_sync("demo", 0ms);
  f.run_task("demo");
  EXPECT_FALSE(f.entry("demo"));
  EXPECT_EQ(f.ctx->fetched_urls(), std::vector<std::string>{A1});
  EXPECT_EQ(f.ctx->promotions(), 1);
}

TEST(SyncTaskTest, PassWithoutLocalRepositoryEndsAndBacksOff) {
  LoopFixture f;
  f.hold("demo");
  f.ctx->add_repo("demo", {A1, B1});
  f.ctx->set_has_target("demo", false);
  f.purgatory.enqueue_sync("demo", 0ms);
  f.run_task("demo");
  auto e = f.entry("demo");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->in_progress);
  EXPECT_EQ(e->attempts, 1u);
  EXPECT_TRUE(f.ctx->fetched_urls().empty());
  EXPECT_EQ(f.logs.count("Sync incomplete - applying backoff"), 1u);
}

TEST(SyncTaskTest, BusyDomainGetsTheIdentifierQueuedInsteadOfAFetch) {
  LoopFixture f;
  f.hold("demo");
  f.ctx->add_repo("demo", {A1});
  // Fill a.example's room for fetch passes.
  for (std::uint32_t i = 0; i < kFetchPassesInFlight; ++i)
    f.m->with_throttle("a.example", [&](DomainThrottle& t) { return t.try_start_request(f.clock->now()); });
  ASSERT_TRUE(f.m->is_throttled("a.example"));
  f.purgatory.enqueue_sync("demo", 0ms);
  f.run_task("demo");
  EXPECT_TRUE(f.ctx->fetched_urls().empty());
  EXPECT_EQ(f.logs.count("Enqueueing identifier with throttled domain"), 1u);
  EXPECT_EQ(f.entry("demo")->attempts, 1u);
}

// A context whose answers fail with an exception halfway through a pass.
class ThrowingContext final : public FakeSyncContext {
 public:
  using FakeSyncContext::FakeSyncContext;
  std::set<std::string> collect_needed_oids(const std::string&) const override {
    throw std::runtime_error("broken");
  }
};

TEST(SyncTaskTest, TaskEndingAbnormallyStillClearsItsFlag) {
  LoopFixture f;
  auto throwing = std::make_shared<ThrowingContext>(f.tree.root.path);
  throwing->add_repo("demo", {A1});
  f.ctx = throwing;
  f.hold("demo");
  f.purgatory.enqueue_sync("demo", 0ms);
  ASSERT_TRUE(mark_sync_in_progress(f.purgatory, "demo"));
  run_sync_tick(f.parts(), f.rt.executor(), std::chrono::steady_clock::now() + 1s);  // skips it: in progress
  EXPECT_THROW(f.rt.block_on(run_identifier_sync_task(f.parts(), "demo")), std::runtime_error);
  auto e = f.entry("demo");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->in_progress);
  EXPECT_EQ(e->attempts, 1u);
}

TEST(SyncLoopTest, FirstTickAtOnceAndMissedTicksCatchUp) {
  LoopFixture f;
  f.hold("demo");
  f.ctx->add_repo("demo", {A1});
  f.ctx->set_has_target("demo", false);
  platform::async::TaskGroup tasks(f.rt.executor());
  tasks.spawn("loop", run_sync_loop(f.parts(), 1s));
  f.purgatory.enqueue_sync("demo", 0ms);
  // The first tick ran before the entry was due or at once; either way the
  // next ticks come only as the hand-moved clock passes them.
  f.clock->advance(1s);
  EXPECT_TRUE(f.rt.block_on(testing::eventually([&] { return f.entry("demo")->attempts == 1; })));
  const auto after_first = f.entry("demo")->next_attempt;
  f.clock->advance(25s);  // 25 missed ticks: delivered at once, the due one runs
  EXPECT_TRUE(f.rt.block_on(testing::eventually([&] { return f.entry("demo")->attempts == 2; })));
  EXPECT_GT(f.entry("demo")->next_attempt, after_first);
  f.rt.block_on(tasks.shutdown());
}

}  // namespace
}  // namespace vesk::purgatory::sync
