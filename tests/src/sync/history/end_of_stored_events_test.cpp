// The end of a historic subscription on a manager with a scripted relay:
// which hydration rounds retry, fall back to REQ+EOSE or go to bounded
// recovery; retry chunks; the local-store and dependency checks; paging
// until the last page, a page that cannot move back and the page bound;
// and ends of subscriptions no batch holds.
#include <gtest/gtest.h>

#include "src/metrics/registry.hpp"
#include "src/sync/history/end_of_stored_events.hpp"
#include "src/sync/history/historic_batches.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "support/faulty_store.hpp"
#include "support/log_capture.hpp"
#include "support/signed_event.hpp"
#include "tests/src/sync/connection_rig.hpp"

namespace vesk::sync {
namespace {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using namespace std::chrono_literals;
using connection_rig::eventually;
using connection_rig::run;
using scripted_relay::ScriptedRelay;

// The repo that both batch builders below put in a batch. When the batch completes it shows up in
// the relay state's full_repos, which is how the tests see that the batch was confirmed.
const std::string kRepo = "30617:" + std::string(64, 'a') + ":x";

// Gives a distinct id for each n up to 65535: the low 16 bits go into the last two bytes, so 999
// ends in 03 e7. The same n gives the same id again, which lets a test name one id of a batch
// later.
pn::EventId nth_id(std::size_t n) {
  pn::EventId e;
  e.bytes.fill(0xee);
  e.bytes[30] = static_cast<std::uint8_t>(n >> 8);
  e.bytes[31] = static_cast<std::uint8_t>(n);
  return e;
}

// A sync manager without its event loop: the tests call the handlers themselves, so they choose
// when a subscription ends or a job's result arrives. Members are destroyed in reverse order, so
// the manager goes before the index, store and registry it was built with.
struct EoseRig {
  metrics::Registry registry;
  std::shared_ptr<testing::FaultyStore> store = std::make_shared<testing::FaultyStore>();
  std::shared_ptr<RejectedEventsIndex> rejected = std::make_shared<RejectedEventsIndex>(3600s, 3600s);
  std::unique_ptr<SyncManager> m;
  std::optional<SyncReceivers> rx;
  std::shared_ptr<ScriptedRelay> server = ScriptedRelay::create();
  // Empty until connect() has run. shutdown() dereferences it, so a test that never connects must
  // not call shutdown().
  std::optional<RelayConnection> conn;
  // The key of this relay in the manager's maps. Every helper below uses it, so it must be set, by
  // connect() or by hand, before any of them is called.
  std::string relay;

  EoseRig() {
    SyncManager::Args args;
    args.config.sync_allow_non_global_targets = true;
    args.config.sync_base_backoff_secs = 1;
    args.config.sync_max_backoff_secs = 8;
    args.config.naughty_list_expiration_hours = 12;
    args.database = store;
    args.rejected_index = rejected;
    auto metrics = SyncMetrics::register_(registry);
    EXPECT_TRUE(metrics);
    args.metrics = *metrics;
    auto made = SyncManager::create(std::move(args));
    EXPECT_TRUE(made) << made.error().display();
    m = std::move(*made);
    // The move out of Syncing is logged some time after the last batch ends; a short delay keeps
    // the tests that wait for that line quick.
    m->completion_check_delay = 100ms;
    auto [tx, receivers] = make_sync_channels();
    // The manager gets the sending ends and the rig keeps the receiving ends. Nothing reads them
    // in the background, so a job's result waits until deliver_next_result() takes it.
    m->history_result_tx = tx.history_result;
    m->closed_tx = tx.closed;
    rx.emplace(std::move(receivers));
  }

  // Connects to the scripted relay and makes the relay Syncing.
  asio::awaitable<bool> connect(asio::any_io_executor ex) {
    conn = connection_rig::on(ex, server);
    relay = conn->relay_url();
    auto up = co_await conn->connect(2);
    if (!up) co_return false;
    conn->reset_subscription_budget(std::nullopt);
    // The manager works on a copy of the connection. The fallback test reads supports_negentropy()
    // through the rig's own conn after the manager has switched it off, so the copies have to
    // share that state.
    m->connections.emplace(relay, *conn);
    auto guard = co_await m->relay_states->lock.write();
    // Indexing creates the relay's entry. The tests that wait for the end of historic sync start
    // from this status.
    m->relay_states->value[relay].status = RelaySyncStatus::Syncing;
    co_return true;
  }
  // Jobs are cancelled before the client goes down, so the order here matters if a retry or page
  // job is still running.
  asio::awaitable<void> shutdown() {
    m->history_tasks.cancel_relay(relay);
    co_await conn->client()->shutdown();
  }

  asio::awaitable<void> add(PendingBatch batch) {
    auto guard = co_await m->pending_batches->lock.write();
    m->pending_batches->value[relay].push_back(std::move(batch));
  }
  // Copies the relay's batches under the read lock. Changing the copy does not reach the manager,
  // so a test that wants to alter a batch has to write it back under the write lock. A relay
  // without an entry reads as an empty list, the same as one whose batches have all completed.
  asio::awaitable<void> batches(std::vector<PendingBatch>& out) {
    auto guard = co_await m->pending_batches->lock.read();
    auto it = m->pending_batches->value.find(relay);
    out = it == m->pending_batches->value.end() ? std::vector<PendingBatch>{} : it->second;
  }
  // Copies the relay's state, or clears `out` when the relay has none, so a value left from an
  // earlier read cannot be mistaken for a current one.
  asio::awaitable<void> state(std::optional<RelayState>& out) {
    auto guard = co_await m->relay_states->lock.read();
    auto it = m->relay_states->value.find(relay);
    if (it == m->relay_states->value.end()) out.reset();
    else out = it->second;
  }
  asio::awaitable<void> eose(const std::string& sub) {
    // handle_eose() is given strings to move from. Copies are made so that `relay`, the key for
    // all the other helpers, stays intact.
    std::string target = relay;
    std::string id = sub;
    co_await m->handle_eose(std::move(target), std::move(id));
  }
  // Waits for the next job's result and hands it to the manager as the
  // loop would; false when none came.
  asio::awaitable<bool> deliver_next_result() {
    // Lives outside the lambda because the poll that succeeds also takes the result off the
    // channel; it has to be kept there and then, as a second try_recv() would not find it again.
    std::optional<HistoryResult> result;
    const bool came = co_await eventually([&] {
      result = rx->history_result.try_recv();
      return result.has_value();
    });
    if (!came) co_return false;
    HistoryResult taken = std::move(*result);
    co_await m->handle_history_result(std::move(taken));
    co_return true;
  }
  // The number of ids handed to bounded missing-event recovery for this relay, 0 when nothing was
  // ever scheduled.
  std::size_t pending_recovery() {
    std::lock_guard lk(m->missing_events->mu);
    auto* entry = m->missing_events->index.find(relay);
    return entry ? entry->pending.size() : 0;
  }
};

// Builds a batch in the middle of exact-ID hydration on subscription "hydrate". Ids 0 to
// requested-1 are asked for and the first `delivered` of them have arrived, so (1, 20, 2) leaves
// ids 2 to 19 missing, 18 in all.
PendingBatch hydration_batch(std::uint64_t batch_id, std::size_t requested, std::size_t delivered) {
  PendingBatch b;
  b.batch_id = batch_id;
  b.items.full_repos.insert(kRepo);
  b.sync_method = SyncMethod::Negentropy;
  b.subscriptions.insert("hydrate");
  // Both sets must be present, even if empty: an absent set means the batch does not track ids, as
  // after the switch to REQ+EOSE.
  b.requested_ids.emplace();
  b.delivered_ids.emplace();
  for (std::size_t i = 0; i < requested; ++i) {
    b.requested_ids->insert(nth_id(i));
    if (i < delivered) b.delivered_ids->insert(nth_id(i));
  }
  return b;
}

// Every subscription of the relay's one batch ends (the job's own id by
// its result, the rest by their EOSE).
asio::awaitable<bool> end_round(EoseRig& rig) {
  // The job's result comes first because it takes the job's own id out of the batch; what the
  // snapshot then lists are the REQ subscriptions. The round is judged when the last of these has
  // ended.
  const bool delivered = co_await rig.deliver_next_result();
  if (!delivered) co_return false;
  std::vector<PendingBatch> list;
  co_await rig.batches(list);
  if (list.size() != 1) co_return false;
  std::vector<std::string> subs(list[0].subscriptions.begin(), list[0].subscriptions.end());
  for (const auto& sub : subs) co_await rig.eose(sub);
  co_return true;
}

// A relay is judged unfit when it was asked for at least 20 ids and delivered at most 10% of them,
// counted on the first round. 100/11 shows why the round matters: the retry delivers 0 of 89,
// which alone would look unfit, but 11% at first keeps negentropy. In 20/2 the retry asks for just
// 18, below the minimum, yet the first round's 10% still causes the fallback.
TEST(EndOfStoredEvents, ARetryThatDeliversNothingFallsBackOrRecoversByTheFirstRound) {
  struct Case {
    std::size_t requested;
    std::size_t delivered;
    bool falls_back;
    // False empties the batch's items, which leaves the fallback no tags to build filters from.
    bool with_items = true;
  };
  const std::vector<Case> cases{{20, 2, true},   {20, 3, false},  {19, 0, false},
                                {100, 10, true}, {100, 11, false}, {20, 2, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.requested) + "/" + std::to_string(c.delivered) + (c.with_items ? "" : " no items"));
    run([c](asio::any_io_executor ex) -> asio::awaitable<void> {
      testing::LogCapture logs;
      EoseRig rig;
      CO_ASSERT_TRUE(co_await rig.connect(ex));
      PendingBatch batch = hydration_batch(1, c.requested, c.delivered);
      if (!c.with_items) batch.items = PendingItems{};
      co_await rig.add(std::move(batch));
      // The first incomplete round always retries, with the missing ids.
      co_await rig.eose("hydrate");
      EXPECT_EQ(logs.count("Negentropy sync incomplete - relay returned fewer events than requested."), 1u);
      std::vector<PendingBatch> list;
      co_await rig.batches(list);
      CO_ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].retry_count, 1u);
      // The retry narrows the request to what is missing, for example 18 of 20, so its own numbers
      // differ from the first round's. Those are kept apart in initial_hydration.
      EXPECT_EQ(list[0].requested_ids->size(), c.requested - c.delivered);
      EXPECT_EQ(list[0].initial_hydration, (std::pair<std::uint64_t, std::uint64_t>(c.requested, c.delivered)));
      // The retry delivers nothing.
      CO_ASSERT_TRUE(co_await end_round(rig));
      // Read again, since the end of the round has either changed the batch or removed it.
      co_await rig.batches(list);
      std::optional<RelayState> state;
      if (c.falls_back) {
        EXPECT_EQ(logs.count("Negentropy exact-ID hydration delivered at most 10% of a material batch."), 1u);
        CO_ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].sync_method, SyncMethod::ReqEose);
        // With the id sets gone, the end of the fallback is not compared with a list of ids and
        // cannot start another hydration retry.
        EXPECT_FALSE(list[0].requested_ids || list[0].delivered_ids);
        // The count starts afresh with the new method.
        EXPECT_EQ(list[0].retry_count, 0u);
        EXPECT_EQ(logs.count("Switched batch to REQ+EOSE fallback, waiting for EOSE"), 1u);
        // The switch is made on the connection as well as on this batch.
        const bool negentropy = co_await rig.conn->supports_negentropy();
        EXPECT_FALSE(negentropy);
        // The fallback asks for the batch's items by tag, and its end
        // completes the batch.
        CO_ASSERT_TRUE(co_await eventually([&] {
          const auto reqs = rig.server->reqs();
          // The retry's own REQ is in the server's list too, but it names ids. The fallback's is
          // told apart by having none.
          return std::any_of(reqs.begin(), reqs.end(), [](const pn::ClientReq& r) {
            return !r.filters.front().ids;
          });
        }));
        std::vector<std::string> subs(list[0].subscriptions.begin(), list[0].subscriptions.end());
        CO_ASSERT_EQ(subs.size(), 1u);
        co_await rig.eose(subs[0]);
        co_await rig.batches(list);
        EXPECT_TRUE(list.empty());
        // The fallback stands in for the missing ids, so they are not scheduled for recovery as
        // well.
        EXPECT_EQ(rig.pending_recovery(), 0u);
      } else if (!c.with_items) {
        // Judged unfit, but nothing to ask for by tag: recovery, and done.
        EXPECT_EQ(logs.count("Negentropy exact-ID hydration delivered at most 10% of a material batch."), 1u);
        EXPECT_EQ(logs.count("Batch has no semantic fallback filters; bounded missing-event recovery scheduled"), 1u);
        EXPECT_TRUE(list.empty());
        // The 20 requested less the 2 delivered.
        EXPECT_EQ(rig.pending_recovery(), 18u);
      } else {
        // The relay delivered enough at first, or was asked for too little to judge. Its missing
        // ids move to recovery and the batch completes without being counted as a failure.
        EXPECT_EQ(logs.count("Negentropy residual retry made no progress; retaining NIP-77 and scheduling bounded "
                             "missing-event recovery"),
                  1u);
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(rig.pending_recovery(), c.requested - c.delivered);
        co_await rig.state(state);
        EXPECT_FALSE(state->had_failures);
      }
      co_await rig.state(state);
      // All the outcomes confirm the batch's items, even with ids still missing; the batch without
      // items has nothing to confirm.
      EXPECT_EQ(state->full_repos, c.with_items ? RepoCoordinates{kRepo} : RepoCoordinates{});
      co_await rig.shutdown();
    });
  }
}

TEST(EndOfStoredEvents, RetriesGoInChunksOf300AndAgainWhileTheyDeliver) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    testing::LogCapture logs;
    EoseRig rig;
    CO_ASSERT_TRUE(co_await rig.connect(ex));
    // 650 of the 700 ids are missing, which makes chunks of 300, 300 and 50, each its own REQ.
    co_await rig.add(hydration_batch(1, 700, 50));
    co_await rig.eose("hydrate");
    // The chunks are sent by a background job, so they may arrive after handle_eose() has
    // returned.
    CO_ASSERT_TRUE(co_await eventually([&] { return rig.server->reqs().size() == 3; }));
    std::vector<std::size_t> sizes;
    for (const auto& req : rig.server->reqs()) {
      CO_ASSERT_EQ(req.filters.size(), 1u);
      sizes.push_back(req.filters[0].ids->size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{300, 300, 50}));

    // This round delivers some: the next asks for the rest only, and the
    // first round's numbers stay what the relay is judged by.
    CO_ASSERT_TRUE(co_await rig.deliver_next_result());
    std::vector<PendingBatch> list;
    co_await rig.batches(list);
    CO_ASSERT_EQ(list.size(), 1u);
    // Ids 50 to 59 are the first ten that the retry asked for. They are added to the snapshot and
    // then copied into the manager's batch, to stand for events that arrived during the round.
    for (std::size_t i = 50; i < 60; ++i) list[0].delivered_ids->insert(nth_id(i));
    {
      auto guard = co_await rig.m->pending_batches->lock.write();
      rig.m->pending_batches->value[rig.relay][0].delivered_ids = list[0].delivered_ids;
    }
    std::vector<std::string> subs(list[0].subscriptions.begin(), list[0].subscriptions.end());
    for (const auto& sub : subs) co_await rig.eose(sub);
    co_await rig.batches(list);
    CO_ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].retry_count, 2u);
    // The 650 ids of the last round less the ten that arrived.
    EXPECT_EQ(list[0].requested_ids->size(), 640u);
    EXPECT_FALSE(list[0].requested_ids->contains(nth_id(55)));
    EXPECT_EQ(list[0].initial_hydration, (std::pair<std::uint64_t, std::uint64_t>(700, 50)));
    // Three chunks again (300, 300, 40) and the job that sends them.
    EXPECT_EQ(list[0].subscriptions.size(), 4u);
    // Ends the fourth job-side subscription set early: the second retry is left unfinished, so its
    // tasks are cancelled here.
    co_await rig.shutdown();
  });
}

// Progress alone does not keep a batch going: the eighth retry is the last. A batch with 7 retries
// behind it gets one more, one with 8 completes and leaves its missing ids to recovery.
TEST(EndOfStoredEvents, RetriesStopAfterEightRoundsEvenWhileEachDeliversSome) {
  struct Case {
    std::uint64_t retries_made;
    bool retries_again;
  };
  for (const auto& c : {Case{7, true}, Case{8, false}}) {
    SCOPED_TRACE(c.retries_made);
    run([c](asio::any_io_executor ex) -> asio::awaitable<void> {
      testing::LogCapture logs;
      EoseRig rig;
      CO_ASSERT_TRUE(co_await rig.connect(ex));
      PendingBatch batch = hydration_batch(1, 10, 1);
      // Set directly, to reach the bound without playing all the earlier rounds.
      batch.retry_count = c.retries_made;
      // 50 of 100 is well above 10%, so the relay is not judged unfit and the exhausted batch goes
      // to recovery, not to the REQ+EOSE fallback.
      batch.initial_hydration = std::pair<std::uint64_t, std::uint64_t>(100, 50);
      co_await rig.add(std::move(batch));
      co_await rig.eose("hydrate");
      std::vector<PendingBatch> list;
      co_await rig.batches(list);
      if (c.retries_again) {
        CO_ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].retry_count, 8u);
        EXPECT_EQ(logs.count("Negentropy sync incomplete"), 1u);
      } else {
        EXPECT_TRUE(list.empty()) << "the batch completes";
        EXPECT_EQ(logs.count("Negentropy sync incomplete"), 0u);
        EXPECT_EQ(logs.count("Negentropy hydration retries exhausted; scheduling bounded missing-event recovery"), 1u);
        // 10 requested less 1 delivered.
        EXPECT_EQ(rig.pending_recovery(), 9u);
        std::optional<RelayState> state;
        co_await rig.state(state);
        EXPECT_EQ(state->full_repos, (RepoCoordinates{kRepo}));
        // It then ends the relay's round like any batch.
        CO_ASSERT_TRUE(co_await eventually([&] { return logs.count("Historic sync complete - transitioned to Connected status") == 1; }));
      }
      co_await rig.shutdown();
    });
  }
}

// An id can be resolved without this batch having delivered it: its event is in the store already,
// or was received and is held back until another event arrives. Asking the relay for either again
// would gain nothing.
TEST(EndOfStoredEvents, IdsTheStoreHoldsOrThatWaitOnADependencyCountAsDelivered) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    testing::LogCapture logs;
    EoseRig rig;
    CO_ASSERT_TRUE(co_await rig.connect(ex));
    const auto keys = pn::Keys::generate();
    const pn::Event stored = testing::sign(keys, 1, {{"t", "stored"}});
    const pn::Event waiting = testing::sign(keys, 1, {{"t", "waiting"}});
    auto saved = co_await rig.store->save_event(stored);
    CO_ASSERT_TRUE(saved.has_value());
    // Files the event as waiting for nth_id(999), so its id is known to the index though the store
    // does not have it.
    EXPECT_TRUE(rig.rejected->add_related_from_relay(waiting, {nth_id(999)}, {}, std::nullopt));
    std::size_t queries = 0;
    // Counts the store's queries, which shows how the ids are grouped for the lookup.
    rig.store->on_query = [&](pn::Filter&) { ++queries; };

    // 1200 ids the store lacks, besides those two: two store queries.
    PendingBatch batch = hydration_batch(1, 1200, 1200);
    // The 1200 generated ids are marked as delivered, so these two are the only ones left to look
    // up.
    batch.requested_ids->insert(stored.id);
    batch.requested_ids->insert(waiting.id);
    co_await rig.add(std::move(batch));
    co_await rig.eose("hydrate");
    EXPECT_EQ(queries, 1u) << "two unresolved ids take one query";
    std::vector<PendingBatch> list;
    co_await rig.batches(list);
    EXPECT_TRUE(list.empty()) << "nothing is missing";
    EXPECT_TRUE(rig.server->reqs().empty());
    EXPECT_EQ(logs.count("Negentropy sync incomplete"), 0u);

    // A failing store leaves its ids unresolved: they are asked for again.
    rig.store->fail_queries = true;
    PendingBatch again = hydration_batch(2, 1500, 0);
    // This event really is in the store, but with queries failing that cannot be found out, so its
    // id stays in the retry with the others: 1501 in all.
    again.requested_ids->insert(stored.id);
    co_await rig.add(std::move(again));
    // Counts from zero again, so the next check sees the second batch's lookups alone.
    queries = 0;
    co_await rig.eose("hydrate");
    // 1501 ids make one query of 1000 and one of 501. The second is still made after the first has
    // failed, hence two log lines below.
    EXPECT_EQ(queries, 2u) << "1000 ids a query";
    EXPECT_EQ(logs.count("Failed to check local storage for historic hydration; unresolved IDs remain pending"), 2u);
    co_await rig.batches(list);
    CO_ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].requested_ids->size(), 1501u);
    // The hook refers to the local `queries`, which is destroyed before the rig, so it is removed
    // while that variable still exists.
    rig.store->on_query = nullptr;
    co_await rig.shutdown();
  });
}

// A page of `count` events of kind 1 recorded on subscription `sub`, the
// oldest at `oldest` and the others one second apart (or all at `oldest`).
PaginationState recorded_page(const pn::Keys& keys, std::optional<pn::Timestamp> until, std::size_t count,
                              std::uint64_t oldest, bool one_second) {
  pn::Filter filter;
  filter.add_kind(1);
  // Left unset for a first page, which has no upper time bound.
  if (until) filter.until = *until;
  auto state = PaginationState::create({filter});
  for (std::size_t i = 0; i < count; ++i) {
    // Counting up from `oldest`, 100 events from 5000 cover 5000 to 5099, and the first one
    // recorded is the oldest.
    const std::uint64_t at = one_second ? oldest : oldest + i;
    // The "n" tag gives each event its own id. Without it, events signed by one key in the same
    // second would be identical and share one id.
    state.record_event(testing::sign(keys, 1, {{"n", std::to_string(i)}}, pn::Timestamp(at)));
  }
  return state;
}

// Builds a batch on one paged subscription. The pagination key must equal the subscription id,
// because the end of a subscription finds its page by that id. No id sets are given, so hydration
// checks do not apply.
PendingBatch paged_batch(PaginationState state) {
  PendingBatch b;
  b.batch_id = 1;
  b.items.full_repos.insert(kRepo);
  b.subscriptions.insert("page-1");
  b.pagination.emplace("page-1", std::move(state));
  return b;
}

TEST(EndOfStoredEvents, AFullPageFetchesTheNextUnderANewIdAndTheBatchEndsAfterTheLast) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    testing::LogCapture logs;
    EoseRig rig;
    CO_ASSERT_TRUE(co_await rig.connect(ex));
    const auto keys = pn::Keys::generate();
    // 100 events make a full page, so more may follow; fewer would end the paging.
    co_await rig.add(paged_batch(recorded_page(keys, std::nullopt, 100, 5000, false)));
    co_await rig.eose("page-1");
    EXPECT_EQ(logs.count("Grouped subscription hit pagination threshold, fetching next page relay=" + rig.relay +
                         " sub_id=page-1 batch_id=1 filter_count=1"),
              1u);
    std::vector<PendingBatch> list;
    co_await rig.batches(list);
    CO_ASSERT_EQ(list.size(), 1u);
    CO_ASSERT_EQ(list[0].pagination.size(), 1u);
    // The next page takes over the old page's slot, leaving one entry. Its id is already in the
    // batch when handle_eose() returns, before the REQ is seen at the server, so the batch cannot
    // look finished in between.
    const std::string next = list[0].pagination.begin()->first;
    EXPECT_NE(next, "page-1");
    EXPECT_TRUE(list[0].subscriptions.contains(next));
    EXPECT_EQ(list[0].pages_fetched, 1u);
    CO_ASSERT_TRUE(co_await eventually([&] { return rig.server->reqs().size() == 1; }));
    const auto req = rig.server->reqs()[0];
    EXPECT_EQ(req.subscription_id, next);
    // The bound is the oldest second seen, not the one before it. `until` is inclusive, so events
    // of second 5000 that the full page cut off are still fetched, at the price of some repeats.
    EXPECT_EQ(req.filters[0].until, pn::Timestamp(5000));

    // The job's result alone does not end the batch: the page is still out.
    CO_ASSERT_TRUE(co_await rig.deliver_next_result());
    co_await rig.batches(list);
    CO_ASSERT_EQ(list.size(), 1u);
    // The job's own id is gone and the page's is left, so both had to be in the set for the batch
    // to stay open.
    EXPECT_EQ(list[0].subscriptions, (std::unordered_set<std::string>{next}));
    // The last page, short, ends it as a success.
    co_await rig.eose(next);
    co_await rig.batches(list);
    EXPECT_TRUE(list.empty());
    std::optional<RelayState> state;
    co_await rig.state(state);
    EXPECT_EQ(state->full_repos, (RepoCoordinates{kRepo}));
    EXPECT_FALSE(state->had_failures);
    co_await rig.shutdown();
  });
}

// When the oldest event has the same second as `until`, asking with the same bound would return
// the same page for ever. Paging steps one second back, from 7000 to 6999, and marks the batch
// failed, since further events of second 7000 may have been skipped.
TEST(EndOfStoredEvents, APageThatCannotMoveBackPagesOnButFailsTheBatch) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    testing::LogCapture logs;
    EoseRig rig;
    CO_ASSERT_TRUE(co_await rig.connect(ex));
    const auto keys = pn::Keys::generate();
    // A full page whose events all carry the second `until` names.
    co_await rig.add(paged_batch(recorded_page(keys, pn::Timestamp(7000), 100, 7000, true)));
    co_await rig.eose("page-1");
    CO_ASSERT_TRUE(co_await eventually([&] { return rig.server->reqs().size() == 1; }));
    EXPECT_EQ(rig.server->reqs()[0].filters[0].until, pn::Timestamp(6999));
    std::vector<PendingBatch> list;
    co_await rig.batches(list);
    CO_ASSERT_EQ(list.size(), 1u);
    // The mark is set at once, but the batch stays open and goes on paging; it takes effect when
    // the batch completes.
    EXPECT_TRUE(list[0].failed);
    CO_ASSERT_TRUE(co_await rig.deliver_next_result());
    // The snapshot was taken before the job's result, but that result removes the job's id alone,
    // so the page id in it is still valid.
    co_await rig.eose(list[0].pagination.begin()->first);
    co_await rig.batches(list);
    EXPECT_TRUE(list.empty());
    std::optional<RelayState> state;
    co_await rig.state(state);
    EXPECT_TRUE(state->had_failures);
    EXPECT_EQ(logs.count("Batch failed - will transition to ConnectedHistoricSyncFailures instead of Connected"), 1u);
    co_await rig.shutdown();
  });
}

TEST(EndOfStoredEvents, ABatchPastItsPageBoundCompletesAsFailed) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    testing::LogCapture logs;
    EoseRig rig;
    CO_ASSERT_TRUE(co_await rig.connect(ex));
    const auto keys = pn::Keys::generate();
    PendingBatch batch = paged_batch(recorded_page(keys, std::nullopt, 100, 5000, false));
    // The page is full and would lead to another REQ, so it is the bound that stops the paging
    // here.
    batch.pages_fetched = kMaxPagesPerBatch;
    co_await rig.add(std::move(batch));
    co_await rig.eose("page-1");
    EXPECT_EQ(logs.count("Historic batch reached its page limit; completing it as failed"), 1u);
    EXPECT_EQ(logs.count("Grouped subscription hit pagination threshold"), 0u);
    std::vector<PendingBatch> list;
    co_await rig.batches(list);
    EXPECT_TRUE(list.empty());
    std::optional<RelayState> state;
    co_await rig.state(state);
    // Older events may remain unfetched at the bound, so the relay must not be recorded as fully
    // synced.
    EXPECT_TRUE(state->had_failures);
    CO_ASSERT_TRUE(co_await eventually([&] {
      return logs.count("Historic sync complete - transitioned to ConnectedHistoricSyncFailures status") == 1;
    }));
    // Neither a next page nor a retry was sent.
    EXPECT_TRUE(rig.server->reqs().empty());
    co_await rig.shutdown();
  });
}

// An end for an unknown subscription is only logged, and the message depends on what the manager
// holds: no batch for the relay, a relay that is disconnecting, or batches that do not contain the
// id.
TEST(EndOfStoredEvents, AnEndNoBatchHoldsChangesNothing) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    testing::LogCapture logs;
    EoseRig rig;
    // No connection is needed, as these ends send nothing; the name serves just as a key.
    rig.relay = "wss://r";
    co_await rig.eose("live");
    EXPECT_EQ(logs.count("EOSE received after batch already completed (late or duplicate EOSE) relay=wss://r sub_id=live"),
              1u);
    {
      auto guard = co_await rig.m->relay_states->lock.write();
      // With still no batch listed, this status alone changes the message from "late or duplicate"
      // to "disconnect cleanup".
      rig.m->relay_states->value[rig.relay].status = RelaySyncStatus::Disconnecting;
    }
    co_await rig.eose("live");
    EXPECT_EQ(logs.count("EOSE received during disconnect cleanup - ignoring"), 1u);
    PendingBatch other;
    other.batch_id = 4;
    other.subscriptions.insert("historic");
    // The relay is still Disconnecting, but now that a batch is listed the end is reported as
    // untracked instead.
    co_await rig.add(other);
    co_await rig.eose("live");
    EXPECT_EQ(logs.count("EOSE received for subscription not tracked in batch (live subscription or late EOSE)"), 1u);
    std::vector<PendingBatch> list;
    co_await rig.batches(list);
    CO_ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].subscriptions, (std::unordered_set<std::string>{"historic"}));
    // A successful job result is that job's end through the same slot.
    HistoryResult success{rig.relay, "historic", std::nullopt, 4};
    // "historic" is the batch's only subscription, so removing it leaves 0 and completes batch 4.
    co_await rig.m->handle_history_result(std::move(success));
    co_await rig.batches(list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(logs.count("EOSE processed for subscription relay=wss://r sub_id=historic batch_id=4 remaining_subs=0"),
              1u);
  });
}

// The share is compared as requested x 10 against delivered x 100, and a tie counts as
// incompatible: 20 and 2 give 200 and 200, while 20 and 3 give 200 and 300. Products too large for
// 64 bits stay at the maximum, so when both overflow they tie as well.
TEST(EndOfStoredEvents, IncompatibilityIsJudgedWithSaturatingBounds) {
  EXPECT_TRUE(hydration_incompatible(20, 2));
  EXPECT_FALSE(hydration_incompatible(20, 3));
  EXPECT_FALSE(hydration_incompatible(19, 0));
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(hydration_incompatible(kMax, kMax / 100)) << "requested x 10 saturates, delivered x 100 does not";
  EXPECT_TRUE(hydration_incompatible(kMax, kMax)) << "both saturate";
}

}  // namespace
}  // namespace vesk::sync
