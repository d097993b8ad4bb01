// Planning what a relay lacks: the recompute of a dirty relay, the drop
// rules of one AddFilters, the live extension and history it starts on a
// connected relay (and the consolidation a full live budget leads to), the
// consolidation itself with and without a byte overflow, and the retirement
// of a relay's auxiliary descendant coverage.
#include <gtest/gtest.h>

#include "pellam/memory_database.hpp"
#include "src/metrics/registry.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "src/sync/planning/req_grouping.hpp"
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

// The repository index, the requests and the confirmed relay state all use this one coordinate.
// Matching it across the three is what makes an item count as wanted, asked for or confirmed.
const std::string kCoordinate = "30617:" + std::string(64, 'a') + ":repo";

// Fills the whole id with one byte value, so different numbers give different ids and the same
// number gives an equal one.
pn::EventId eid(std::uint8_t n) {
  pn::EventId e;
  e.bytes.fill(n);
  return e;
}

// Used as the message of a failing check, so that the whole captured log is shown and not just a
// wrong count.
std::string all_lines(const testing::LogCapture& logs) {
  std::string out;
  for (const auto& l : logs.lines()) out += l + "\n";
  return out;
}

// Lines that hold `part` anywhere.
std::size_t lines_with(const testing::LogCapture& logs, std::string_view part) {
  // Counts a line once however often it holds the text, and finds fields that stand in the middle
  // or at the end of a line, such as overflow_groups=0.
  std::size_t n = 0;
  for (const auto& l : logs.lines())
    if (l.find(part) != std::string::npos) ++n;
  return n;
}

// A manager with an in-memory database, together with helpers that take the right lock around each
// look at its shared maps. Negentropy is disabled, so history is requested through ordinary REQs
// that a scripted relay can record.
struct Rig {
  metrics::Registry registry;
  std::unique_ptr<SyncManager> m;
  // Keeps the receiving ends alive as long as the rig, so the sender handed to the manager has a
  // counterpart. The tests do not read from them.
  std::optional<SyncReceivers> rx;

  Rig() {
    SyncManager::Args args;
    args.service_domain = "own.example";
    args.database = std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore::make_default());
    args.config.sync_allow_non_global_targets = true;
    args.config.sync_disable_negentropy = true;
    auto made = SyncManager::create(std::move(args));
    EXPECT_TRUE(made) << made.error().display();
    m = std::move(*made);
    // Shortens the delayed check that ends a sync round, so a test waiting for it finishes
    // quickly.
    m->completion_check_delay = 100ms;
    auto [tx, receivers] = make_sync_channels();
    // The manager starts history jobs only while it has this sender; one test below takes it away
    // to get a round without a batch.
    m->history_result_tx = tx.history_result;
    rx.emplace(std::move(receivers));
  }

  // Creates the relay's state if there is none, so setting a status also makes the relay known to
  // the manager.
  asio::awaitable<void> set_status(const std::string& relay, RelaySyncStatus status) {
    auto guard = co_await m->relay_states->lock.write();
    m->relay_states->value[relay].status = status;
  }
  // Hands the result back through out. An empty optional means that the relay has no state at all,
  // which is different from any status it could have.
  asio::awaitable<void> status(const std::string& relay, std::optional<RelaySyncStatus>& out) {
    auto guard = co_await m->relay_states->lock.read();
    auto it = m->relay_states->value.find(relay);
    if (it == m->relay_states->value.end()) out.reset();
    else out = it->second.status;
  }
  // The repository lists `relay`, with the root events given.
  asio::awaitable<void> list(const std::string& relay, RootEventIds roots = {}) {
    // Adds the relay to the one repository entry and replaces that entry's root events; relays
    // listed earlier stay listed.
    auto guard = co_await m->repository_index->lock.write();
    auto& entry = m->repository_index->value[kCoordinate];
    entry.relays.insert(relay);
    entry.root_event_ids = std::move(roots);
  }
  // Copies the list while the read lock is held, so a test can inspect it after the lock is gone.
  // A relay without an entry gives an empty list.
  asio::awaitable<void> batches(const std::string& relay, std::vector<PendingBatch>& out) {
    auto guard = co_await m->pending_batches->lock.read();
    auto it = m->pending_batches->value.find(relay);
    out = it == m->pending_batches->value.end() ? std::vector<PendingBatch>{} : it->second;
  }
};

// One filter and one full repository, which are the filter_count=1 and full_repos=1 expected in
// the log lines.
AddFilters request_for(std::string relay) {
  AddFilters add;
  add.relay_url = std::move(relay);
  add.filters.push_back(pn::Filter{}.add_kind(1));
  add.items.full_repos.insert(kCoordinate);
  return add;
}

// Each case meets exactly one reason to drop the request and is recognised by its log line. The
// common checks then show that neither live work, history nor a registration followed.
TEST(SyncPlanning, AnAddFiltersIsDroppedWhereTheRelayCannotTakeIt) {
  struct Case {
    const char* name;
    std::string relay;
    // Without a status the relay has no state and would normally be registered as new, so the
    // first three cases show that those rules are applied before registration.
    std::optional<RelaySyncStatus> status;
    std::function<void(SyncManager&, const std::string&)> setup;
    std::string line;
  };
  const std::string relay = "ws://127.0.0.1:9";
  std::vector<Case> cases;
  cases.push_back({"invalid url", "not a relay url", std::nullopt, nullptr, "WARN Rejecting invalid sync relay target"});
  cases.push_back({"own relay", "wss://own.example", std::nullopt, nullptr,
                   "DEBUG Skipping sync action targeting this relay relay=wss://own.example"});
  // The target was refused earlier, so the request must stop here and not start another connection
  // attempt.
  cases.push_back({"refused target", relay, std::nullopt,
                   [](SyncManager& m, const std::string& r) { m.rejected_outbound_targets.insert(r); },
                   "DEBUG Skipping relay target rejected by outbound policy relay=" + relay});
  // While a connection is being set up or torn down nothing is queued from this request. The items
  // remain wanted, and the work is done once the relay is connected.
  cases.push_back({"connecting", relay, RelaySyncStatus::Connecting, nullptr,
                   "DEBUG Relay not connected, action will be processed on connection relay=" + relay +
                       " status=Connecting"});
  cases.push_back({"disconnecting", relay, RelaySyncStatus::Disconnecting, nullptr,
                   "DEBUG Relay not connected, action will be processed on connection relay=" + relay +
                       " status=Disconnecting"});
  // The status is Connected, so the recorded rate limit is the only thing that can stop this
  // request. The line lists the skipped items, which are computed again after the cooldown.
  cases.push_back({"paused", relay, RelaySyncStatus::Connected,
                   [](SyncManager& m, const std::string& r) { m.health_tracker->record_rate_limit(r); },
                   "DEBUG Skipping AddFilters for rate-limited relay, will recompute after cooldown relay=" + relay +
                       " full_repos=1 state_only_repos=0 root_events=0"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&](asio::any_io_executor) -> asio::awaitable<void> {
      testing::LogCapture logs;
      // A new manager for each case, because refused targets and rate limits would otherwise carry
      // over to the cases that follow.
      Rig rig;
      if (c.status) co_await rig.set_status(relay, *c.status);
      if (c.setup) c.setup(*rig.m, relay);
      co_await rig.m->handle_new_sync_filters(request_for(c.relay));
      EXPECT_EQ(logs.matching(c.line).size(), 1u) << all_lines(logs);
      // The absence of these two lines matters as much as the presence of the expected one: a drop
      // that logged its reason and then went on would fail here.
      EXPECT_EQ(logs.count("handle_add_filters: calling sync_live and historic_sync"), 0u);
      EXPECT_EQ(logs.count("Registering and connecting to new relay"), 0u);
      EXPECT_TRUE(rig.m->pending_batches->value.empty());
    });
  }
}

TEST(SyncPlanning, AnUnknownRelayIsRegisteredAndADiscoveryConnectionPromoted) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    testing::LogCapture logs;
    Rig rig;
    const std::string relay = "ws://127.0.0.1:9";
    // Recorded without the trailing slash that the request below has. The entry can be found and
    // removed only if the URL is normalised before the lookup.
    rig.m->nip65_discovery_connections.insert(relay);
    // Not canonical as given: the request carries the key from here on.
    co_await rig.m->handle_new_sync_filters(request_for("ws://127.0.0.1:9/"));
    EXPECT_FALSE(rig.m->nip65_discovery_connections.contains(relay));
    EXPECT_EQ(logs.matching("INFO Promoting NIP-65 discovery connection to repository sync relay=" + relay).size(), 1u);
    EXPECT_EQ(logs.matching("INFO Registering and connecting to new relay relay=" + relay +
                            " full_repos=1 state_only_repos=0")
                  .size(),
              1u);
    std::optional<RelaySyncStatus> status;
    co_await rig.status(relay, status);
    // Registration must leave a state behind, but which status it has by now depends on how far
    // the connection attempt has come, so only its presence is checked.
    EXPECT_TRUE(status.has_value());
    // No live or historic work: the fresh start on connection does it.
    EXPECT_EQ(logs.count("handle_add_filters: calling sync_live and historic_sync"), 0u);
    EXPECT_TRUE(rig.m->pending_batches->value.empty());
  });
}

TEST(SyncPlanning, RecomputeAsksOnlyForWhatIsNeitherConfirmedNorPending) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    testing::LogCapture logs;
    Rig rig;
    const std::string relay = "ws://127.0.0.1:9";
    // The signal is rejected before any lookup, so it must not create state for something that is
    // no relay.
    co_await rig.m->recompute_new_sync_filters_for_relay("not a relay url");
    EXPECT_EQ(logs.matching("WARN Ignoring invalid dirty relay signal relay=not a relay url").size(), 1u);

    std::string r = relay;
    // The URL is valid now, but no repository lists this relay yet, so there is nothing to derive
    // filters from.
    co_await rig.m->recompute_new_sync_filters_for_relay(r);
    EXPECT_EQ(logs.matching("DEBUG No sync targets found for relay relay=" + relay).size(), 1u);

    RootEventIds roots;
    roots.insert(eid(7));
    co_await rig.list(relay, roots);
    // Connecting keeps the test free of network work. The recompute still forms its request and
    // passes it on, and the drop rule for relays that are not connected then ends it.
    co_await rig.set_status(relay, RelaySyncStatus::Connecting);
    co_await rig.m->recompute_new_sync_filters_for_relay(r);
    // The counts are the difference between what the index lists and what the relay has confirmed:
    // one repository and one root event against nothing.
    EXPECT_EQ(logs.matching("INFO Processing AddFilters for new items relay=" + relay +
                            " new_full_repos=1 new_state_only_repos=0 new_root_events=1")
                  .size(),
              1u);
    EXPECT_EQ(logs.count("Relay not connected, action will be processed on connection"), 1u);

    // Everything confirmed: nothing to ask for.
    {
      // Copies the wanted items into the relay's confirmed state, so that difference becomes
      // empty.
      auto guard = co_await rig.m->relay_states->lock.write();
      auto& state = rig.m->relay_states->value[relay];
      state.full_repos.insert(kCoordinate);
      state.root_events = roots;
    }
    co_await rig.m->recompute_new_sync_filters_for_relay(r);
    EXPECT_EQ(logs.matching("DEBUG No new items to sync for relay relay=" + relay).size(), 1u);
    // Still one from the earlier call, so the recompute stopped before passing on an empty
    // request.
    EXPECT_EQ(logs.count("Processing AddFilters for new items"), 1u);
  });
}

// A connected relay on a scripted relay, its session budget given.
struct Connected {
  // The scripted server records the REQ and CLOSE messages it receives, which lets tests check
  // what really reached the relay and not only what the client believes it sent.
  std::shared_ptr<ScriptedRelay> server = ScriptedRelay::create();
  // Empty until open has run, because creating the connection needs the executor of the running
  // coroutine.
  std::optional<RelayConnection> conn;
  std::string relay;

  // Connects first, then sets the subscription budget, and only then makes the connection visible
  // to the manager. A budget of 2 leaves no usable slot, since two are held back, while an empty
  // value sets no such cap.
  asio::awaitable<void> open(Rig& rig, asio::any_io_executor ex, std::optional<std::uint32_t> max_subscriptions) {
    conn.emplace(connection_rig::on(ex, server));
    relay = conn->relay_url();
    auto up = co_await conn->connect(2);
    EXPECT_TRUE(up) << up.error().display();
    conn->reset_subscription_budget(max_subscriptions);
    // The manager gets a copy, yet the tests watch its work through conn. This relies on copies of
    // a connection sharing their state.
    rig.m->connections.emplace(relay, *conn);
    // Syncing means that the first round is still open. The relay can take new work in this state,
    // and something has to complete the round later.
    co_await rig.set_status(relay, RelaySyncStatus::Syncing);
  }
  // Must be awaited while the executor is still running, so each test that opens a connection does
  // this as its last step.
  asio::awaitable<void> close() { co_await conn->client()->shutdown(); }
};

TEST(SyncPlanning, AConnectedRelayGetsLiveCoverageAndHistoryOfTheNewItems) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    testing::LogCapture logs;
    Rig rig;
    Connected c;
    co_await c.open(rig, ex, std::nullopt);
    co_await rig.m->handle_new_sync_filters(request_for(c.relay));
    // The rig's relay is in Syncing, not Connected, and the request is still carried out, unlike
    // in the connecting and disconnecting cases above.
    EXPECT_EQ(logs.matching("INFO handle_add_filters: calling sync_live and historic_sync relay=" + c.relay +
                            " filter_count=1 full_repo_count=1 state_only_repo_count=0 root_event_count=0")
                  .size(),
              1u);
    // The live part: one filter makes one group and so one open subscription.
    EXPECT_EQ(c.conn->live_subscription_groups().size(), 1u);
    std::vector<PendingBatch> list;
    co_await rig.batches(c.relay, list);
    // The history part: one batch carrying the requested items, so they stay tied to the work that
    // has to finish before they count as covered.
    CO_ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].purpose, BatchPurpose::Core);
    EXPECT_EQ(list[0].items.full_repos.size(), 1u);
    co_await c.close();
  });
}

TEST(SyncPlanning, ASyncingRelayWithNoBatchRegisteredStillCompletesItsRound) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    testing::LogCapture logs;
    Rig rig;
    Connected c;
    co_await c.open(rig, ex, std::nullopt);
    // With no sender a history job could not report its end, so none is started. The round then
    // has no batch whose completion could close it.
    rig.m->history_result_tx.reset();  // no history job can report: no batch
    co_await rig.m->handle_new_sync_filters(request_for(c.relay));
    std::optional<RelaySyncStatus> status;
    // The change comes from a delayed check after the call has returned, so the test polls for the
    // log line before it reads the status.
    CO_ASSERT_TRUE(co_await eventually([&] {
      return logs.count("Historic sync complete - transitioned to Connected status") == 1u;
    }));
    co_await rig.status(c.relay, status);
    EXPECT_EQ(status, RelaySyncStatus::Connected);
    co_await c.close();
  });
}

// Sends the same request twice against a budget without usable slots. The only difference is
// whether batches are pending, which decides between putting the consolidation off and starting
// it.
TEST(SyncPlanning, AFullLiveBudgetConsolidatesNowOrOnceBatchesDrain) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    testing::LogCapture logs;
    Rig rig;
    Connected c;
    co_await c.open(rig, ex, 2);  // no usable slot: every extension runs out
    {
      // Plants a batch that waits for a subscription the server never sees. Nothing can complete
      // it, so the relay reliably counts as busy during the first request.
      auto guard = co_await rig.m->pending_batches->lock.write();
      PendingBatch pending;
      pending.batch_id = 99;
      pending.subscriptions.insert("elsewhere");
      rig.m->pending_batches->value[c.relay].push_back(pending);
    }
    // The live extension fails on capacity, which does not end the request: the consolidation is
    // noted for later and the history still goes ahead.
    co_await rig.m->handle_new_sync_filters(request_for(c.relay));
    EXPECT_EQ(logs.matching("WARN Live coverage could not be extended; continuing bounded historic sync").size(), 1u);
    EXPECT_EQ(logs.matching("INFO Minimum-churn extension reached capacity; full consolidation deferred until "
                            "pending batches drain relay=" + c.relay)
                  .size(),
              1u);
    EXPECT_TRUE(rig.m->deferred_consolidations.contains(c.relay));
    EXPECT_EQ(logs.count("Starting consolidation"), 0u);
    // The history still runs: a second batch beside the pending one.
    std::vector<PendingBatch> list;
    co_await rig.batches(c.relay, list);
    EXPECT_EQ(list.size(), 2u);

    // Nothing pending any more: the same failure consolidates at once.
    {
      // Erases the planted batch together with the one the first request created; either of them
      // would put the consolidation off again.
      auto guard = co_await rig.m->pending_batches->lock.write();
      rig.m->pending_batches->value.erase(c.relay);
    }
    co_await rig.m->handle_new_sync_filters(request_for(c.relay));
    // The new request finds nothing pending, so it drops the earlier deferral and runs now.
    // Keeping both would consolidate a second time later.
    EXPECT_FALSE(rig.m->deferred_consolidations.contains(c.relay));
    EXPECT_EQ(logs.matching("INFO Starting consolidation relay=" + c.relay).size(), 1u);
    // Two REQs are more than no usable slot: the existing coverage stays.
    EXPECT_EQ(logs.count("Complete live coverage exceeds the connection budget; keeping existing coverage and "
                         "deferring replacement"),
              1u);
    co_await c.close();
  });
}

// Consolidates the same relay twice, first with room for everything and then under a small byte
// limit, and compares which history each run leaves behind.
TEST(SyncPlanning, ConsolidationReplacesTheLiveSetAndStartsTheHistoryThatGoesWithIt) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    testing::LogCapture logs;
    Rig rig;
    Connected c;
    co_await c.open(rig, ex, std::nullopt);
    RootEventIds roots;
    // Forty ids, 1 to 40, give the second run a definite number to find again in its batch.
    for (std::uint8_t i = 1; i <= 40; ++i) roots.insert(eid(i));
    co_await rig.list(c.relay, roots);
    {
      // The complete live set is built from this confirmed state, so without these entries it
      // would shrink to the announcement filter.
      auto guard = co_await rig.m->relay_states->lock.write();
      auto& state = rig.m->relay_states->value[c.relay];
      state.full_repos.insert(kCoordinate);
      state.root_events = roots;
    }
    // An entry left over from an earlier overflow. A consolidation that fits everything has to
    // remove it, or the relay would keep getting catch-up rounds it no longer needs.
    rig.m->byte_limited_catchup[c.relay] = std::chrono::steady_clock::now();
    // Unix seconds from the system clock, because filters carry wall-clock times; the catch-up
    // deadlines use the steady clock instead.
    const auto before = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());

    // Everything fits: the catch-up entry goes and only the announcement
    // history follows, from a quarter hour ago.
    std::string relay = c.relay;
    co_await rig.m->consolidate(relay);
    EXPECT_FALSE(rig.m->byte_limited_catchup.contains(c.relay));
    EXPECT_EQ(logs.count("Consolidation complete - filter count reset"), 1u);
    EXPECT_EQ(lines_with(logs, "overflow_groups=0"), 1u);
    std::vector<pn::Filter> complete;
    // Builds the expected set again, 900 seconds back. Its start time may differ by a few seconds
    // from the one the manager used, but it has the same number of digits, so the grouping comes
    // out the same.
    co_await rig.m->complete_live_filters(c.relay, Since{before - 900}, complete);
    EXPECT_EQ(c.conn->live_subscription_groups().size(), grouped_subscription_count(complete));
    std::vector<PendingBatch> list;
    co_await rig.batches(c.relay, list);
    CO_ASSERT_EQ(list.size(), 1u);
    // When everything fits, live coverage takes care of the repository items and only
    // announcements need a look back.
    EXPECT_EQ(list[0].purpose, BatchPurpose::Announcements);
    // REQs reach the server asynchronously, so the test waits for at least two, one for live
    // coverage and one for history.
    CO_ASSERT_TRUE(co_await eventually([&] { return c.server->reqs().size() >= 2; }));
    // Looks for a REQ with a single filter that starts a quarter of an hour ago. The start may lie
    // up to five seconds later than computed, because the clock moves on between reading it here
    // and the consolidation.
    bool history_since = false;
    for (const auto& req : c.server->reqs())
      if (req.filters.size() == 1 && req.filters[0].since && *req.filters[0].since >= before - 900 &&
          *req.filters[0].since <= before + 5 - 900)
        history_since = true;
    EXPECT_TRUE(history_since);

    // A learned limit that holds only the smallest group: the rest is left
    // to a paced catch-up and the whole complete set goes to history with
    // the relay's desired items.
    {
      // Removes the announcement batch of the first run, so the list read below can only hold what
      // the second run adds.
      auto guard = co_await rig.m->pending_batches->lock.write();
      rig.m->pending_batches->value.erase(c.relay);
    }
    CO_ASSERT_TRUE(c.conn->record_subscription_byte_limit("error: active subscriptions exceed max size 98700"));
    co_await rig.m->consolidate(relay);
    EXPECT_TRUE(rig.m->byte_limited_catchup.contains(c.relay));
    EXPECT_EQ(logs.count("Consolidation complete - filter count reset"), 2u);
    // Still one, from the first run: the second consolidation completed too, but reported a
    // different number of overflow groups.
    EXPECT_EQ(lines_with(logs, "overflow_groups=0"), 1u);
    co_await rig.batches(c.relay, list);
    CO_ASSERT_EQ(list.size(), 1u);
    // Now the purpose is Core and the batch carries the repository and all 40 root events. History
    // has to cover what the live set had to leave out.
    EXPECT_EQ(list[0].purpose, BatchPurpose::Core);
    EXPECT_EQ(list[0].items.full_repos.size(), 1u);
    EXPECT_EQ(list[0].items.root_events.size(), 40u);
    co_await c.close();
  });
}

TEST(SyncPlanning, DescendantCoverageIsRetiredOnlyWhereItExists) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    testing::LogCapture logs;
    Rig rig;
    const std::string none = "ws://127.0.0.1:9";
    // Having nothing to retire counts as success, so callers can call this unconditionally; the
    // absent log line shows that no retirement was claimed.
    EXPECT_TRUE(co_await rig.m->close_descendant_live_coverage(none, "core consolidation"));
    EXPECT_EQ(logs.count("Retired auxiliary descendant live coverage"), 0u);

    // Without a connection there is nothing to close: the record goes.
    DescendantLiveCoverage coverage;
    coverage.subscriptions.push_back("aux");
    // A record with no connection behind it. Its subscription ended along with the connection, so
    // success here means forgetting the record, and the line still counts the one id it held.
    rig.m->descendant_live_coverage[none] = coverage;
    EXPECT_TRUE(co_await rig.m->close_descendant_live_coverage(none, "daily sync reset"));
    EXPECT_FALSE(rig.m->descendant_live_coverage.contains(none));
    EXPECT_EQ(logs.matching("INFO Retired auxiliary descendant live coverage relay=" + none +
                            " subscription_count=1 reason=daily sync reset")
                  .size(),
              1u);

    // With one, its subscriptions are closed at the relay.
    Connected c;
    co_await c.open(rig, ex, std::nullopt);
    std::vector<std::vector<pn::Filter>> groups(1, connection_rig::kinds(1111));
    // Opens a real subscription, so the id in the record is one the server knows and a CLOSE for
    // it can be matched.
    auto opened = co_await c.conn->subscribe_live_filter_groups(groups);
    CO_ASSERT_TRUE(opened && opened->size() == 1u);
    // Replaces the made-up id from the previous step; otherwise the CLOSE would name a
    // subscription that was never opened.
    coverage.subscriptions = *opened;
    rig.m->descendant_live_coverage[c.relay] = coverage;
    EXPECT_TRUE(co_await rig.m->close_descendant_live_coverage(c.relay, "core consolidation"));
    // The call may return before the server has read the message, so the test waits for the CLOSE
    // to arrive.
    CO_ASSERT_TRUE(co_await eventually([&] { return c.server->closes().size() == 1u; }));
    EXPECT_EQ(c.server->closes()[0], (*opened)[0]);
    // The connection has to forget the group as well, not just tell the relay, so that the closed
    // subscription no longer appears as live coverage.
    EXPECT_TRUE(c.conn->live_subscription_groups().empty());
    co_await c.close();
  });
}

}  // namespace
}  // namespace vesk::sync
