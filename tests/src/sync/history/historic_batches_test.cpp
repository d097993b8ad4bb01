// The manager's historic batches: the batch functions, registration with
// its job, a failed job's result, confirmation merges, the delayed
// completion check, and the session steps this side fills.
#include <gtest/gtest.h>

#include "src/metrics/registry.hpp"
#include "src/sync/history/historic_batches.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "support/log_capture.hpp"
#include "tests/src/sync/connection_rig.hpp"

namespace vesk::sync {
namespace {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using namespace std::chrono_literals;
using connection_rig::eventually;
using connection_rig::run;
using scripted_relay::ScriptedRelay;

// Fills the whole id with one byte, so equal numbers give equal ids and different numbers never
// collide: eid(1) is 0x01 throughout.
pn::EventId eid(std::uint8_t n) {
  pn::EventId e;
  e.bytes.fill(n);
  return e;
}

// Sets just the id and the subscription names. The requested and delivered id sets stay unset, as
// on a batch that has not begun hydration, so a test must fill or register them before
// dereferencing them.
PendingBatch batch_with(std::uint64_t id, std::vector<std::string> subs) {
  PendingBatch b;
  b.batch_id = id;
  b.subscriptions.insert(subs.begin(), subs.end());
  return b;
}

TEST(HistoricBatches, TakeTheBatchOfASubscription) {
  PendingBatches batches;
  // "c" sits in batches 2 and 3 on purpose: the lookup must stop at the first match in list order,
  // so batch 2 is taken and batch 3 stays.
  batches["r"] = {batch_with(1, {"a"}), batch_with(2, {"b", "c"}), batch_with(3, {"c"})};
  batches["only"] = {batch_with(9, {"x"})};
  // Both misses, an unknown subscription and an unknown relay, must leave the map as it was; the
  // size check further down relies on no batch having gone yet.
  EXPECT_FALSE(take_batch_containing_subscription(batches, "r", "zz"));
  EXPECT_FALSE(take_batch_containing_subscription(batches, "unknown", "a"));
  auto taken = take_batch_containing_subscription(batches, "r", "c");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->batch_id, 2u);
  ASSERT_EQ(batches["r"].size(), 2u);
  // The batches left behind keep their order, which matters because lookups go by list order.
  EXPECT_EQ(batches["r"][0].batch_id, 1u);
  EXPECT_EQ(batches["r"][1].batch_id, 3u);
  // Taking a relay's last batch must drop the relay's key as well, so no empty list stays behind
  // to look like pending work.
  ASSERT_TRUE(take_batch_containing_subscription(batches, "only", "x"));
  EXPECT_FALSE(batches.contains("only"));
}

// The answers for one pair run true, false, true: the refused call also clears the reservation, so
// the next call may reserve again. The key is relay and subscription together, which is why
// "other" is granted at once.
TEST(HistoricBatches, OneAuthenticationRetryAtATime) {
  std::set<std::pair<std::string, std::string>> retries;
  EXPECT_TRUE(reserve_authentication_retry(retries, "r", "s"));
  EXPECT_FALSE(reserve_authentication_retry(retries, "r", "s"));
  EXPECT_TRUE(reserve_authentication_retry(retries, "r", "s"));
  EXPECT_TRUE(reserve_authentication_retry(retries, "r", "other"));
}

// A round's registration adds its subscriptions to those the batch already has, but replaces the
// requested ids and empties the delivered ones. After rounds {1, 2} and {2}, just id 2 is still
// asked for, while "h1" remains a subscription of the batch.
TEST(HistoricBatches, HydrationRegistrationReplacesTheRound) {
  PendingBatch b = batch_with(1, {"job"});
  register_negentropy_hydration_attempt(b, std::vector<std::pair<std::string, std::vector<pn::Filter>>>{{"h1", {}}},
                                        std::set<pn::EventId>{eid(1), eid(2)}, false);
  // The first registration has already created delivered_ids, so the dereference holds. The id put
  // in here must be gone after the second round.
  b.delivered_ids->insert(eid(1));
  // The last argument marks a retry and is what raises retry_count from 0 to 1; the first
  // registration passed false and left it at 0.
  register_negentropy_hydration_attempt(b, std::vector<std::pair<std::string, pn::Filter>>{{"h2", pn::Filter{}}},
                                        std::vector<pn::EventId>{eid(2)}, true);
  EXPECT_EQ(b.subscriptions, (std::unordered_set<std::string>{"job", "h1", "h2"}));
  EXPECT_EQ(*b.requested_ids, (std::unordered_set<pn::EventId>{eid(2)}));
  EXPECT_TRUE(b.delivered_ids->empty());
  EXPECT_EQ(b.retry_count, 1u);

  // The session's hook marks what arrives on the batch's own subscriptions.
  std::vector<PendingBatch> list{b};
  auto hooks = historic_session_batch_hooks();
  hooks.record_hydration(list, "elsewhere", eid(2));
  EXPECT_TRUE(list[0].delivered_ids->empty());
  // Id 3 arrives on a subscription of the batch but was not requested in the current round, so it
  // is not counted as delivered. Id 2 meets both conditions.
  hooks.record_hydration(list, "h2", eid(3));
  hooks.record_hydration(list, "h2", eid(2));
  EXPECT_EQ(*list[0].delivered_ids, (std::unordered_set<pn::EventId>{eid(2)}));
}

// Builds a manager without starting any session; tests edit its state maps directly under their
// locks. Members are destroyed in reverse order, so the manager goes before the registry its
// metrics were registered with.
struct ManagerRig {
  metrics::Registry registry;
  std::unique_ptr<SyncManager> m;
  std::optional<SyncReceivers> rx;

  // Uses EXPECT throughout because gtest's fatal ASSERT macros return from the function and cannot
  // be used in a constructor.
  ManagerRig() {
    SyncManager::Args args;
    args.config.sync_allow_non_global_targets = true;
    args.config.sync_base_backoff_secs = 1;
    args.config.sync_max_backoff_secs = 8;
    args.config.naughty_list_expiration_hours = 12;
    auto metrics = SyncMetrics::register_(registry);
    EXPECT_TRUE(metrics);
    args.metrics = *metrics;
    auto made = SyncManager::create(std::move(args));
    EXPECT_TRUE(made) << made.error().display();
    m = std::move(*made);
    // Shortens the delayed completion check. The 400ms pauses in the tests below count on this
    // value: they must outlast one delay, or "nothing changed" would be read before the check had
    // run.
    m->completion_check_delay = 150ms;
    auto [tx, receivers] = make_sync_channels();
    // Points the manager's senders at channels whose receivers the rig holds, so a test can read
    // job results itself from rx and decide when, or whether, the manager handles them.
    m->history_result_tx = tx.history_result;
    m->closed_tx = tx.closed;
    rx.emplace(std::move(receivers));
  }

  // Edits the relay's state (created when absent).
  asio::awaitable<void> state(const std::string& relay, const std::function<void(RelayState&)>& edit) {
    // The edit runs while the write lock is held, so it must not take the relay_states lock again.
    auto guard = co_await m->relay_states->lock.write();
    edit(m->relay_states->value[relay]);
  }
  // Copies the state out under the read lock. The copy is a snapshot and must be read again after
  // any wait; an absent relay resets the output, so a stale value cannot survive from an earlier
  // read.
  asio::awaitable<void> read(const std::string& relay, std::optional<RelayState>& out) {
    auto guard = co_await m->relay_states->lock.read();
    auto it = m->relay_states->value.find(relay);
    if (it == m->relay_states->value.end()) out.reset();
    else out = it->second;
  }
  // An absent relay and an empty list both come out as an empty vector, so this cannot tell
  // whether the relay's key was removed.
  asio::awaitable<void> batches(const std::string& relay, std::vector<PendingBatch>& out) {
    auto guard = co_await m->pending_batches->lock.read();
    auto it = m->pending_batches->value.find(relay);
    out = it == m->pending_batches->value.end() ? std::vector<PendingBatch>{} : it->second;
  }
};

TEST(HistoricBatches, ConfirmationMergesItemsAndTheCheckEndsSyncing) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    testing::LogCapture logs;
    ManagerRig rig;
    auto& m = *rig.m;
    const std::string relay = "wss://r";
    // "A" starts as state-only so that the first confirmation has to promote it rather than merely
    // add it.
    const std::function<void(RelayState&)> syncing_with_a = [](RelayState& s) {
      s.status = RelaySyncStatus::Syncing;
      s.state_only_repos.insert("A");
    };
    co_await rig.state(relay, syncing_with_a);
    PendingBatch full;
    full.items.full_repos.insert("A");
    full.items.root_events.insert(eid(7));
    std::string target = relay;
    // Confirming "A" as a full repo moves it out of the state-only set. The batch is passed by
    // value and was never in pending_batches, so the completion check later finds nothing pending.
    co_await m.confirm_batch(std::move(target), std::move(full));
    PendingBatch state_only;
    // "A" is full by now and must not be demoted by a state-only batch. Of {A, B} just B is added,
    // giving full {A} and state-only {B}.
    state_only.items.state_only_repos = {"A", "B"};
    target = relay;
    co_await m.confirm_batch(std::move(target), std::move(state_only));
    std::optional<RelayState> read;
    co_await rig.read(relay, read);
    CO_ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->full_repos, (RepoCoordinates{"A"}));
    EXPECT_EQ(read->state_only_repos, (RepoCoordinates{"B"}));
    EXPECT_EQ(read->root_events, (RootEventIds{eid(7)}));
    // Confirming does not end the round by itself: the status holds until the delayed check has
    // run, which leaves time for follow-up batches to register.
    EXPECT_EQ(read->status, RelaySyncStatus::Syncing);

    // Nothing pending for the whole delay: the round ends.
    CO_ASSERT_TRUE(co_await eventually([&] { return logs.count("Historic sync complete - transitioned to Connected status") >= 1; }));
    co_await rig.read(relay, read);
    EXPECT_EQ(read->status, RelaySyncStatus::Connected);
    EXPECT_TRUE(read->historic_sync_complete);
    EXPECT_TRUE(read->historic_completed_at.has_value());
    // The gauge must move together with the status: it reads 3 once the relay is Connected.
    EXPECT_EQ(m.metrics->relay_connected->with_labels({relay}).get(), 3.0);
    // Only a Syncing relay moves: the other checks changed nothing.
    co_await connection_rig::pause(400ms);
    // Both confirmations started a check, so two have run by now. The shorter text matches either
    // way a round can end, so a second transition of any kind would raise the count.
    EXPECT_EQ(logs.count("Historic sync complete"), 1u);
  });
}

TEST(HistoricBatches, AFailedBatchEndsTheRoundWithFailuresAndAPendingOneHoldsIt) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    testing::LogCapture logs;
    ManagerRig rig;
    auto& m = *rig.m;
    const std::string relay = "wss://r";
    const std::function<void(RelayState&)> syncing = [](RelayState& s) { s.status = RelaySyncStatus::Syncing; };
    co_await rig.state(relay, syncing);
    {
      std::lock_guard lk(m.missing_events->mu);
      // Records batch 1 in the relay's recovery entry. The batch that fails below is number 4,
      // which this entry does not know, and that difference decides the health check. The mutex
      // blocks its thread, so the scope ends before the next co_await.
      m.missing_events->index.register_ids(relay, 1, {eid(1)}, false, std::chrono::steady_clock::now());
    }
    // Another batch is still pending: the check stops without moving.
    {
      auto guard = co_await m.pending_batches->lock.write();
      m.pending_batches->value[relay].push_back(batch_with(5, {"still"}));
    }
    PendingBatch failed;
    failed.batch_id = 4;
    // The flag has two effects: the relay remembers had_failures, and the recovery entry loses
    // can_restore_health because batch 4 is not among its recorded batches.
    failed.failed = true;
    std::string target = relay;
    co_await m.confirm_batch(std::move(target), std::move(failed));
    EXPECT_EQ(logs.count("Batch failed - will transition to ConnectedHistoricSyncFailures instead of Connected"), 1u);
    {
      std::lock_guard lk(m.missing_events->mu);
      EXPECT_FALSE(m.missing_events->index.find(relay)->can_restore_health) << "an unrecorded batch failed";
    }
    // Long enough for the check to run, see batch 5 and stop. It leaves the status at Syncing but
    // keeps had_failures for whichever later check ends the round.
    co_await connection_rig::pause(400ms);
    std::optional<RelayState> read;
    co_await rig.read(relay, read);
    EXPECT_EQ(read->status, RelaySyncStatus::Syncing);
    EXPECT_TRUE(read->had_failures);

    // The pending batch gone, the next confirmation's check ends the round.
    {
      auto guard = co_await m.pending_batches->lock.write();
      // Erasing the batch by hand starts no check of its own, so the relay would stay in Syncing
      // without the confirmation that follows.
      m.pending_batches->value.erase(relay);
    }
    // This batch succeeded, yet the round still ends in the failure status: the outcome follows
    // the failure remembered from batch 4, not the last batch confirmed.
    PendingBatch last;
    last.batch_id = 5;
    target = relay;
    co_await m.confirm_batch(std::move(target), std::move(last));
    CO_ASSERT_TRUE(co_await eventually([&] {
      return logs.count("Historic sync complete - transitioned to ConnectedHistoricSyncFailures status") == 1;
    }));
    // A session start that registers no batch still gets its check.
    const std::string quiet = "wss://quiet";
    co_await rig.state(quiet, syncing);
    std::string quiet_target = quiet;
    // This relay has no connection and no batch, so nothing will ever be confirmed for it. Unless
    // the session start itself scheduled a check, it would stay in Syncing for good.
    co_await m.sync_generic_history(std::move(quiet_target), std::nullopt);
    CO_ASSERT_TRUE(co_await eventually([&] { return logs.count("Historic sync complete - transitioned to Connected status relay=wss://quiet") == 1; }));
  });
}

// Walks the gates in the order the calls meet them: empty input, missing connection, then a paused
// relay. Between the last two, a pair of real registrations shows consecutive batch ids and
// separate subscriptions.
TEST(HistoricBatches, RegistrationGatesAndConsecutiveBatches) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    testing::LogCapture logs;
    ManagerRig rig;
    auto& m = *rig.m;
    auto relay_server = ScriptedRelay::create();
    auto conn = connection_rig::on(ex, relay_server);
    const std::string relay = conn.relay_url();
    CO_ASSERT_TRUE(co_await conn.connect(2));
    conn.reset_subscription_budget(std::nullopt);

    std::vector<pn::Filter> none;
    PendingItems state_only;
    state_only.state_only_repos.insert("30617:" + std::string(64, 'a') + ":x");
    PendingItems no_items;
    std::vector<pn::Filter> one_filter{pn::Filter{}};
    // A state-only repo does not count as work here: without filters the call is skipped even
    // though the items are not empty. The skip is logged although no connection is registered yet,
    // so the empty check comes first.
    auto skipped = co_await m.historic_sync_with_options(relay, none, state_only, std::nullopt, false, BatchPurpose::Core);
    EXPECT_FALSE(skipped);
    EXPECT_EQ(logs.count("historic_sync called with empty filters and items, skipping"), 1u);
    // With a filter present the call passes the empty check and stops at the lookup: the
    // connection is up, but the manager's map does not hold it until the emplace below.
    auto unknown = co_await m.historic_sync_with_options(relay, one_filter, no_items, std::nullopt, false,
                                                         BatchPurpose::Core);
    EXPECT_FALSE(unknown);
    EXPECT_EQ(logs.count("No connection found for historic_sync"), 1u);

    m.connections.emplace(relay, conn);
    // Forces plain REQs, so that the filters and their `since` can be read back from what the
    // relay received.
    m.config.sync_disable_negentropy = true;
    std::vector<pn::Filter> f1{pn::Filter{}.add_kind(1)};
    std::vector<pn::Filter> f2{pn::Filter{}.add_kind(2)};
    const std::optional<std::uint64_t> since = 100;
    auto first = co_await m.historic_sync_with_options(relay, f1, no_items, since, false, BatchPurpose::Core);
    auto second = co_await m.historic_sync_with_options(relay, f2, no_items, std::nullopt, false,
                                                        BatchPurpose::Announcements);
    CO_ASSERT_TRUE(first && second);
    // Ids are handed out one after the other with no gap; the refused calls above fall outside
    // this comparison.
    EXPECT_EQ(*second, *first + 1);
    std::vector<PendingBatch> list;
    co_await rig.batches(relay, list);
    CO_ASSERT_EQ(list.size(), 2u);
    EXPECT_NE(*list[0].subscriptions.begin(), *list[1].subscriptions.begin());
    EXPECT_EQ(list[1].purpose, BatchPurpose::Announcements);
    // Both jobs report success; the REQs went with `since` where given.
    for (int i = 0; i < 2; ++i) {
      std::optional<HistoryResult> result;
      CO_ASSERT_TRUE(co_await eventually([&] {
        // A receive removes the result from the channel, so the successful poll has to keep it in
        // the outer variable for the check after the wait.
        result = rig.rx->history_result.try_recv();
        return result.has_value();
      }));
      EXPECT_FALSE(result->error);
    }
    auto reqs = relay_server->reqs();
    CO_ASSERT_EQ(reqs.size(), 2u);
    for (const auto& req : reqs) {
      // The two jobs run on their own and may reach the relay in either order, so each REQ is
      // recognised by its kind and not by its position.
      if (req.filters[0].kinds->contains(1)) EXPECT_EQ(req.filters[0].since, pn::Timestamp(100));
      else EXPECT_FALSE(req.filters[0].since);
    }

    // A paused relay gets nothing, and no line.
    m.health_tracker->record_rate_limit(relay);
    // Takes the current count as the baseline, because the skip line from the first call begins
    // with the same words.
    const auto lines = logs.count("historic_sync called");
    auto paused = co_await m.historic_sync_with_options(relay, f1, no_items, std::nullopt, false, BatchPurpose::Core);
    EXPECT_FALSE(paused);
    EXPECT_EQ(logs.count("historic_sync called"), lines);
    // Follow-up queries for a batch no longer pending start nothing.
    std::vector<HistoryGroup> groups{{"g", f1, TransientRequestClass::PaginationPage}};
    co_await m.spawn_history_queries(relay, groups, 999, false);
    // The two tasks are the earlier jobs, still counted though both have reported. A job started
    // for batch 999 would make it three.
    EXPECT_EQ(m.history_tasks.size(), 2u);
    co_await conn.client()->shutdown();
  });
}

TEST(HistoricBatches, AFailedJobRetiresItsBatchAndRecordsWhatARetryMissed) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    testing::LogCapture logs;
    ManagerRig rig;
    auto& m = *rig.m;
    // The relay never answers, so the REQs stay open until this side closes them, and an empty
    // open() later proves that CLOSEs were sent.
    auto relay_server = ScriptedRelay::create(scripted_relay::stay_silent);
    auto conn = connection_rig::on(ex, relay_server);
    const std::string relay = conn.relay_url();
    CO_ASSERT_TRUE(co_await conn.connect(2));
    conn.reset_subscription_budget(std::nullopt);
    m.connections.emplace(relay, conn);
    const std::function<void(RelayState&)> syncing = [](RelayState& s) { s.status = RelaySyncStatus::Syncing; };
    co_await rig.state(relay, syncing);

    // Two hydration REQs open at the relay, one of them retried.
    const std::vector<std::string> hydration_ids{"h1", "h2"};
    for (const auto& hydration_id : hydration_ids) {
      pn::Filter by_id;
      by_id.add_id(eid(1));
      std::vector<pn::Filter> f{by_id};
      std::string sub = hydration_id;
      const std::optional<TransientRequestClass> retry_class = TransientRequestClass::NegentropyRetry;
      auto sent = co_await conn.subscribe_filters_with_id(std::move(sub), std::move(f), retry_class);
      CO_ASSERT_TRUE(sent.has_value());
    }
    PendingBatch batch = batch_with(3, {"job", "h1", "h2"});
    // Three ids were requested and id 2 was delivered, so the retry missed 1 and 3. Those two must
    // end up in the recovery index.
    batch.requested_ids.emplace(std::initializer_list<pn::EventId>{eid(1), eid(2), eid(3)});
    batch.delivered_ids.emplace(std::initializer_list<pn::EventId>{eid(2)});
    batch.retry_count = 1;
    {
      auto guard = co_await m.pending_batches->lock.write();
      m.pending_batches->value[relay].push_back(std::move(batch));
    }
    // Waits until the relay has read both REQs. Without this, the later check for no open
    // subscriptions could pass before they had even arrived.
    CO_ASSERT_TRUE(co_await eventually([&] { return relay_server->open().size() == 2; }));

    // The result names the job's own subscription, which the relay never saw opened, yet it
    // retires the whole batch and closes the hydration REQs "h1" and "h2" with it.
    HistoryResult refused{relay, "job", std::string("refused"), 3};
    co_await m.handle_history_result(std::move(refused));
    // The CLOSEs are sent by then; the relay reads them a moment later.
    EXPECT_TRUE(co_await eventually([&] { return relay_server->open().empty(); }));
    std::vector<PendingBatch> list;
    co_await rig.batches(relay, list);
    EXPECT_TRUE(list.empty());
    {
      std::lock_guard lk(m.missing_events->mu);
      // The pointer leads into the shared index, so it is used just inside this locked scope.
      auto* entry = m.missing_events->index.find(relay);
      CO_ASSERT_TRUE(entry != nullptr);
      EXPECT_EQ(entry->pending.size(), 2u);
      EXPECT_TRUE(entry->pending.contains(eid(1)) && entry->pending.contains(eid(3)));
      // Its own batch failing does not count against healing.
      EXPECT_TRUE(entry->can_restore_health);
    }
    std::optional<RelayState> read;
    co_await rig.read(relay, read);
    EXPECT_TRUE(read->had_failures);
    EXPECT_EQ(logs.count("Historic admission interrupted relay=" + relay + " batch_id=3 error=refused"), 1u);
    // A second failed result for the same batch finds nothing.
    HistoryResult again{relay, "h1", std::string("again"), 3};
    co_await m.handle_history_result(std::move(again));
    EXPECT_EQ(logs.count("Historic admission interrupted"), 1u);
    // A success stands for its job's end of stored events: of no batch here.
    HistoryResult success{relay, "other", std::nullopt, 8};
    co_await m.handle_history_result(std::move(success));
    EXPECT_EQ(logs.count("EOSE received after batch already completed (late or duplicate EOSE) relay=" + relay +
                         " sub_id=other"),
              1u);
    co_await conn.client()->shutdown();
  });
}

TEST(HistoricBatches, SessionStepsOfThisSide) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    ManagerRig rig;
    auto& m = *rig.m;
    RelayLimitHints hints;
    // Without a max_limit hint the relay still gets an entry, marked unknown; with 500 it is
    // stored as advertised. The lookups with at() would throw if either entry were missing.
    m.steps.seed_page_limit(m, "wss://a", hints);
    hints.max_limit = 500;
    m.steps.seed_page_limit(m, "wss://b", hints);
    EXPECT_EQ(m.page_limits.at("wss://a"), RelayPageLimit::unknown());
    EXPECT_EQ(m.page_limits.at("wss://b"), RelayPageLimit::advertised(500));
    // Indexing creates an empty rotation entry, so the step below has something to remove from
    // both maps.
    m.descendant_rotations["wss://b"];
    m.steps.forget_session_coverage(m, "wss://b");
    EXPECT_FALSE(m.page_limits.contains("wss://b"));
    EXPECT_FALSE(m.descendant_rotations.contains("wss://b"));
    {
      std::lock_guard lk(m.missing_events->mu);
      m.missing_events->index.register_ids("wss://a", 1, {eid(1)}, false, std::chrono::steady_clock::now());
    }
    m.steps.clear_missing_events(m, "wss://a");
    std::lock_guard lk(m.missing_events->mu);
    EXPECT_EQ(m.missing_events->index.relay_count(), 0u);
    // The body awaits nothing, so this statement is what makes the lambda a coroutine, as its
    // return type requires.
    co_return;
  });
}

TEST(HistoricBatches, PackedFiltersRebuildFromItemsAndFrontier) {
  PendingItems items;
  const std::string repo = "30617:" + std::string(64, 'a') + ":x";
  items.full_repos.insert(repo);
  items.state_only_repos.insert("30617:" + std::string(64, 'b') + ":y");
  items.root_events.insert(eid(1));
  DescendantFrontier frontier;
  frontier.event_ids.insert(eid(2));
  frontier.coordinates.insert("1623:" + std::string(64, 'c') + ":z");
  // The comparison is of whole vectors, so the order is part of the contract: state filters first,
  // then repo tags, then root events.
  auto packed = packed_historic_filters(items, frontier);
  RepoCoordinates all_repos = items.full_repos;
  // State filters cover both kinds of repo, full and state-only.
  all_repos.insert(items.state_only_repos.begin(), items.state_only_repos.end());
  auto expected = state_event_filters_for_our_repos(all_repos, std::nullopt);
  // Tag filters take the full repos plus the frontier's coordinates. The state-only repo is left
  // out, since nothing beyond its state is wanted.
  RepoCoordinates tagged{repo, "1623:" + std::string(64, 'c') + ":z"};
  auto repos = tagged_one_of_our_repo_event_filters(tagged, std::nullopt);
  // Root events and frontier event ids are merged into one set before the filters are built;
  // building them separately could give more filters than the packed form.
  auto roots = tagged_one_of_our_root_event_filters(RootEventIds{eid(1), eid(2)}, std::nullopt);
  expected.insert(expected.end(), repos.begin(), repos.end());
  expected.insert(expected.end(), roots.begin(), roots.end());
  EXPECT_EQ(packed, expected);
}

}  // namespace
}  // namespace vesk::sync
