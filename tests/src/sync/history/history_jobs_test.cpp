// History jobs against a scripted relay that counts open subscriptions:
// hydration REQs of at most 300 ids, an empty difference, a refused group
// that retires the whole admission, a cancel in the middle of admission,
// a batch gone before admission, and the pause arithmetic.
#include <gtest/gtest.h>

#include "src/sync/history/history_jobs.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "tests/src/sync/connection_rig.hpp"

namespace vesk::sync {
namespace {

namespace asio = boost::asio;
namespace ng = platform::negentropy;
namespace pn = platform::nostr;
using namespace std::chrono_literals;
using connection_rig::eventually;
using connection_rig::run;
using scripted_relay::ScriptedRelay;

// Writes the index big-endian into the last two id bytes, so ids are distinct up to 65,536 items:
// index 649 gives 0x02 0x89. Timestamps rise with the index.
std::vector<ng::Item> items(std::size_t n) {
  std::vector<ng::Item> out;
  for (std::size_t i = 0; i < n; ++i) {
    ng::Item item;
    item.created_at = 1'000 + i;
    item.id.fill(0);
    item.id[30] = static_cast<std::uint8_t>(i >> 8);
    item.id[31] = static_cast<std::uint8_t>(i);
    out.push_back(item);
  }
  return out;
}

pn::Filter kind(pn::Kind k) {
  pn::Filter f;
  f.add_kind(k);
  return f;
}

// Holds what one job needs without a manager: the scripted relay, a connection to it, the shared
// pending batches and the result channel.
struct JobRig {
  std::shared_ptr<ScriptedRelay> relay;
  RelayConnection conn;
  SharedPendingBatches pending = std::make_shared<RwLocked<PendingBatches>>();
  std::pair<SyncSenders, SyncReceivers> channels = make_sync_channels();

  // The connection is built from the member `relay`, not from the parameter, which has been moved
  // from by then. This needs `relay` to be declared before `conn`.
  JobRig(asio::any_io_executor ex, std::shared_ptr<ScriptedRelay> r)
      : relay(std::move(r)), conn(connection_rig::on(ex, relay)) {}

  // The job shares `pending` with the rig, so a test sees what it writes to its batch. With
  // `groups` unset the job forms its requests from the filters; tests that need certain groups
  // pass them in.
  HistoryJob job(std::uint64_t batch_id, bool negentropy) {
    return HistoryJob{.relay = conn.relay_url(),
                      .subscription_id = "job-" + std::to_string(batch_id),
                      .connection = conn,
                      .filters = {kind(30617)},
                      .groups = std::nullopt,
                      .health = RelayHealthTracker::with_defaults(),
                      .pending_batches = pending,
                      .purgatory = nullptr,
                      .rejected_index = nullptr,
                      .batch_id = batch_id,
                      .allow_negentropy = negentropy,
                      .wait_out_pauses = false};
  }

  asio::awaitable<void> add_batch(std::uint64_t batch_id) {
    auto guard = co_await pending->lock.write();
    PendingBatch batch;
    batch.batch_id = batch_id;
    // Must be the same "job-<id>" name that job() uses, because the batch is expected to list the
    // job's own id next to the REQs it opens.
    batch.subscriptions.insert("job-" + std::to_string(batch_id));
    pending->value[conn.relay_url()].push_back(std::move(batch));
  }

  // Copies just the relay's first batch; a test with two batches has to read the second from the
  // map itself.
  asio::awaitable<void> read_batch(std::optional<PendingBatch>& out) {
    auto guard = co_await pending->lock.read();
    out.reset();
    if (auto it = pending->value.find(conn.relay_url()); it != pending->value.end() && !it->second.empty())
      out = it->second.front();
  }
};

TEST(HistoryJobs, HydrationAsksForTheMissingIdsInReqsOf300) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto relay = ScriptedRelay::create();
    // None of these 650 items is held on this side, so the difference is the full set and splits
    // into REQs of 300, 300 and 50.
    relay->set_neg_items(items(650));
    JobRig rig(ex, relay);
    CO_ASSERT_TRUE(co_await rig.conn.connect(2));
    rig.conn.reset_subscription_budget(std::nullopt);
    co_await rig.add_batch(1);
    auto job = rig.job(1, true);
    std::optional<std::string> error;
    co_await job.run(error);
    // gtest evaluates the streamed message just when the check fails, which is when the optional
    // holds a value.
    EXPECT_FALSE(error) << *error;

    // The job is done once its REQs left; the relay records each as it reads it.
    CO_ASSERT_TRUE(co_await eventually([&] { return relay->reqs().size() == 3; }));
    std::vector<std::size_t> sizes;
    // A set drops repeats, so a size of 650 here, together with the sizes adding up to 650, shows
    // that no id was asked for twice.
    std::set<pn::EventId> asked;
    for (const auto& req : relay->reqs()) {
      CO_ASSERT_EQ(req.filters.size(), 1u);
      sizes.push_back(req.filters[0].ids->size());
      asked.insert(req.filters[0].ids->begin(), req.filters[0].ids->end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{300, 300, 50}));
    EXPECT_EQ(asked.size(), 650u);
    std::optional<PendingBatch> batch;
    co_await rig.read_batch(batch);
    CO_ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->sync_method, SyncMethod::Negentropy);
    EXPECT_EQ(batch->requested_ids->size(), 650u);
    // Present but empty means that a hydration round was registered and nothing has arrived yet;
    // an unset value would mean no round at all.
    EXPECT_TRUE(batch->delivered_ids && batch->delivered_ids->empty());
    // The first round does not count as a retry.
    EXPECT_EQ(batch->retry_count, 0u);
    // The job's own id and the three hydration REQs; no pages to track.
    EXPECT_EQ(batch->subscriptions.size(), 4u);
    EXPECT_TRUE(batch->subscriptions.contains("job-1"));
    EXPECT_TRUE(batch->pagination.empty());
    co_await rig.conn.client()->shutdown();
  });
}

// The relay holds no items, so both sides agree at once. That is a success and not an error, and
// the batch must still record that negentropy ran, with a requested set that is present but empty.
TEST(HistoryJobs, EmptyDifferenceSendsNothingAndSucceeds) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto relay = ScriptedRelay::create();
    JobRig rig(ex, relay);
    CO_ASSERT_TRUE(co_await rig.conn.connect(2));
    rig.conn.reset_subscription_budget(std::nullopt);
    co_await rig.add_batch(2);
    auto job = rig.job(2, true);
    std::optional<std::string> error;
    co_await job.run(error);
    EXPECT_FALSE(error);
    EXPECT_TRUE(relay->reqs().empty());
    // One negentropy exchange was opened, so the missing REQs come from an empty difference and
    // not from a job that did nothing.
    EXPECT_EQ(relay->neg_opens().size(), 1u);
    std::optional<PendingBatch> batch;
    co_await rig.read_batch(batch);
    CO_ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->sync_method, SyncMethod::Negentropy);
    EXPECT_TRUE(batch->requested_ids && batch->requested_ids->empty());
    EXPECT_EQ(batch->subscriptions, (std::unordered_set<std::string>{"job-2"}));

    // Without negentropy the filters go out as REQ+EOSE groups under fresh
    // ids, each with its paging state; the job's own id opens nothing.
    co_await rig.add_batch(3);
    // Batch 3 is added behind batch 2, which is still pending, so it is read with back() below.
    auto plain = rig.job(3, false);
    co_await plain.run(error);
    EXPECT_FALSE(error);
    // The relay records a REQ when it reads it, after the send returned.
    CO_ASSERT_TRUE(co_await eventually([&] { return relay->reqs().size() == 1; }));
    auto reqs = relay->reqs();
    EXPECT_NE(reqs[0].subscription_id, "job-3");
    {
      auto guard = co_await rig.pending->lock.read();
      // A reference into the shared map, valid just while the guard is held; hence the inner
      // scope.
      const auto& second = rig.pending->value[rig.conn.relay_url()].back();
      EXPECT_EQ(second.sync_method, SyncMethod::ReqEose);
      EXPECT_TRUE(second.subscriptions.contains(reqs[0].subscription_id));
      EXPECT_TRUE(second.pagination.contains(reqs[0].subscription_id));
    }
    co_await rig.conn.client()->shutdown();
  });
}

TEST(HistoryJobs, RefusedGroupRetiresEveryGroupOfTheAdmission) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The relay sends no end of stored events, so g1 can close just because the job retires it.
    auto relay = ScriptedRelay::create(scripted_relay::stay_silent);
    JobRig rig(ex, relay);
    CO_ASSERT_TRUE(co_await rig.conn.connect(2));
    rig.conn.reset_subscription_budget(std::nullopt);
    // Batch 4 is never added to the pending ones. The test calls admit directly, and the error it
    // expects is the refusal of g2.
    auto job = rig.job(4, false);
    // The second group cannot be sent (no filters): a refusal of its own.
    std::vector<HistoryGroup> groups{{"g1", {kind(1)}, TransientRequestClass::HistoricPage},
                                     {"g2", {}, TransientRequestClass::HistoricPage},
                                     {"g3", {kind(3)}, TransientRequestClass::HistoricPage}};
    std::optional<std::string> error;
    co_await job.admit(std::move(groups), error);
    CO_ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "Cannot subscribe with an empty filter set");
    // The relay records a REQ when it reads it, after the send returned.
    CO_ASSERT_TRUE(co_await eventually([&] { return relay->reqs().size() == 1; }));
    // Comes after the wait for the REQ on purpose: before the relay has read g1, an empty open()
    // would prove nothing.
    CO_ASSERT_TRUE(co_await eventually([&] { return relay->open().empty(); }));
    EXPECT_EQ(relay->reqs().size(), 1u);  // g3 never went out
    // Retiring a group must also give back its permit, or later requests on this connection would
    // run short. g1 had been sent; g3 was never reached.
    EXPECT_FALSE(rig.conn.holds_subscription_permit("g1"));
    EXPECT_FALSE(rig.conn.holds_subscription_permit("g3"));
    co_await rig.conn.client()->shutdown();
  });
}

TEST(HistoryJobs, CancelDuringAdmissionLeavesNothingOpenAndSendsNoResult) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto relay = ScriptedRelay::create(scripted_relay::stay_silent);
    JobRig rig(ex, relay);
    CO_ASSERT_TRUE(co_await rig.conn.connect(2));
    rig.conn.reset_subscription_budget(std::nullopt);
    auto job = rig.job(5, false);
    // More groups than the connection has transient permits: the
    // admission waits in the middle with five REQs open.
    std::vector<HistoryGroup> groups;
    for (int i = 0; i < 7; ++i)
      groups.push_back({"c" + std::to_string(i), {kind(static_cast<pn::Kind>(i + 1))}, TransientRequestClass::HistoricPage});
    job.groups = std::move(groups);
    HistoryTasks tasks;
    tasks.spawn(ex, std::move(job), rig.channels.first.history_result);
    // Five of the seven groups are out and the sixth waits for a permit, so the cancel lands
    // inside the admission loop.
    CO_ASSERT_TRUE(co_await eventually([&] { return relay->open().size() == 5; }));
    tasks.cancel_relay(rig.conn.relay_url());
    // The task is forgotten as soon as cancel returns, while its CLOSEs reach the relay a little
    // later; that is why the next check has to wait.
    EXPECT_EQ(tasks.size(), 0u);
    CO_ASSERT_TRUE(co_await eventually([&] { return relay->open().empty(); }));
    // Closing five REQs frees permits that the sixth and seventh groups were waiting for. The
    // pause gives a wrongly surviving admission time to send them.
    co_await connection_rig::pause(200ms);
    EXPECT_EQ(relay->reqs().size(), 5u);
    EXPECT_FALSE(rig.channels.second.history_result.try_recv());
    co_await rig.conn.client()->shutdown();
  });
}

TEST(HistoryJobs, JobWhoseBatchIsGoneSendsNothing) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto relay = ScriptedRelay::create();
    // With three items to fetch there would be something to request, so the absence of REQs is due
    // to the missing batch alone.
    relay->set_neg_items(items(3));
    JobRig rig(ex, relay);
    CO_ASSERT_TRUE(co_await rig.conn.connect(2));
    rig.conn.reset_subscription_budget(std::nullopt);
    HistoryTasks tasks;
    // Batch 6 was never added, which looks to the job like a batch retired while it was working.
    // It must report this as an error result and not send REQs that no batch would track.
    tasks.spawn(ex, rig.job(6, true), rig.channels.first.history_result);
    std::optional<HistoryResult> result;
    CO_ASSERT_TRUE(co_await eventually([&] {
      result = rig.channels.second.history_result.try_recv();
      return result.has_value();
    }));
    EXPECT_EQ(result->batch_id, 6u);
    EXPECT_EQ(result->subscription_id, "job-6");
    EXPECT_EQ(result->error, std::optional<std::string>("Historic batch retired before admission"));
    EXPECT_TRUE(relay->reqs().empty());
    co_await rig.conn.client()->shutdown();
  });
}

TEST(HistoryJobs, RemainingPauseIsTheLongestRunningPause) {
  const MonoTime now = MonoTime{} + 1000h;
  // A running policy pause alone does not count: without a request_pause_length the answer is
  // empty, as it is for a relay with no health record.
  RelayHealth never;
  never.policy_pause_until = now + 5s;
  EXPECT_FALSE(remaining_pause_of(never, now)) << "never had a request pause";
  EXPECT_FALSE(remaining_pause_of(std::nullopt, now));
  RelayHealth h;
  // The length just has to be set; the answer comes from the end times. With ends at 10s and 20s
  // from now the result is 20s, not 65s.
  h.request_pause_length = 65s;
  h.request_pause_until = now + 10s;
  h.next_attempt_at = now + 20s;
  EXPECT_EQ(remaining_pause_of(h, now), MonoDuration(20s));
  h.policy_pause_until = now + 30s;
  EXPECT_EQ(remaining_pause_of(h, now), MonoDuration(30s));
  // A policy pause already over is ignored, and with next_attempt_at unset the request pause's 10s
  // is the longest left.
  h.policy_pause_until = now - 1s;
  h.next_attempt_at.reset();
  EXPECT_EQ(remaining_pause_of(h, now), MonoDuration(10s));
  // A pause that ends exactly now is over: the result is empty and not a pause of zero.
  h.request_pause_until = now;
  EXPECT_FALSE(remaining_pause_of(h, now));
}

}  // namespace
}  // namespace vesk::sync
