// The sync engine's upkeep driven pass by pass on a manager with real
// channels and no loop: the checker's chores (empty relays, reconnects,
// pause recovery, the paced catch-up, metrics, naughty-list expiry), the
// checker task's start and shutdown, the refused-index cleanup passes, the
// daily delay at its bounds and one relay's daily sync.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <cstdlib>
#include <limits>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/pool/transport.hpp"
#include "src/metrics/registry.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "src/sync/planning/req_grouping.hpp"
#include "src/sync/upkeep/upkeep.hpp"
#include "support/log_capture.hpp"
#include "tests/src/sync/connection_rig.hpp"
#include "tests/src/sync/stalling_relay.hpp"
#include "tests/src/sync/test_clock.hpp"

namespace vesk::sync {
namespace {

namespace asio = boost::asio;
namespace pa = platform::async;
namespace pn = platform::nostr;
using namespace std::chrono_literals;
using connection_rig::eventually;
using connection_rig::run;
using stalling_relay::StallingRelay;

// Runs single upkeep passes by hand and checks what each leaves behind in relay states, pending
// batches, gauges and log lines. A test builds a Rig, seeds the manager's shared maps through its
// helpers or directly, replaces some of the manager's hooks with recording lambdas, awaits one
// pass and reads the maps back. Two clocks are in play: the Rig's manual clock moves only the
// health tracker and its naughty list, while dependency retention and the catch-up schedule use
// instants from the real steady clock. Log counts are cumulative within a test, so a count that
// stays the same after another pass shows that the pass was silent.
constexpr const char* kCoordinate = "30617:aa:repo";

// Owns a manager with everything its passes need but no running loop. The tracker is replaced in
// the constructor, before relay() can register a connection, because a connection registered
// earlier would report into the old tracker and ignore the manual clock.
struct Rig {
  std::unique_ptr<SyncManager> m;
  // Held but not read by the tests: it keeps the receiving ends of the manager's channels alive as
  // long as the Rig.
  std::optional<SyncReceivers> rx;
  std::optional<pa::BroadcastSender<ShutdownSignal>> shutdown;
  metrics::Registry registry;
  testing::ManualClock clock;

  explicit Rig(bool with_metrics = true) {
    SyncManager::Args args;
    args.config.sync_allow_non_global_targets = true;
    if (with_metrics) {
      auto metrics = SyncMetrics::register_(registry);
      EXPECT_TRUE(metrics);
      args.metrics = *metrics;
    }
    auto made = SyncManager::create(std::move(args));
    EXPECT_TRUE(made) << made.error().display();
    m = std::move(*made);
    // Pauses and backoffs on a clock the test moves; registered
    // connections report into this tracker.
    m->health_tracker = std::make_shared<RelayHealthTracker>(1, 8, std::make_shared<NaughtyListTracker>(12, clock.fn()),
                                                             clock.fn());
    // The manager gets the sending halves one by one, and the receivers move into rx at the end of
    // the constructor. Letting them go out of scope here would leave the manager with senders that
    // have no receiver.
    auto [tx, receivers] = make_sync_channels();
    m->connect_result_tx = tx.connect_result;
    m->disconnect_tx = tx.disconnect;
    m->eose_tx = tx.eose;
    m->closed_tx = tx.closed;
    auto [shutdown_tx, shutdown_rx] = pa::broadcast_channel<ShutdownSignal>(kShutdownCapacity);
    m->shutdown_tx = shutdown_tx;
    shutdown.emplace(shutdown_tx);
    rx.emplace(std::move(receivers));
  }

  // A registered relay in the given state.
  asio::awaitable<void> relay(const std::string& key, RelayState state) {
    // Registration comes first so that the manager has a connection for the key. The state entry
    // is then overwritten whole under the write lock, so the status and sets the test asked for
    // win over whatever registration put there.
    const bool registered = co_await m->register_relay(key, state.trusted, false);
    EXPECT_TRUE(registered);
    auto guard = co_await m->relay_states->lock.write();
    m->relay_states->value[key] = std::move(state);
  }
  // Copies the status out under the read lock. An empty result means the relay has no entry left,
  // which is how the tests tell a forgotten relay from a disconnected one.
  asio::awaitable<void> status_of(const std::string& key, std::optional<RelaySyncStatus>& out) {
    auto guard = co_await m->relay_states->lock.read();
    auto it = m->relay_states->value.find(key);
    if (it == m->relay_states->value.end()) out.reset();
    else out = it->second.status;
  }
  // Adds one default batch and creates the key's list if needed. The relay need not be registered,
  // which the checker task test uses to raise a gauge without any relay.
  asio::awaitable<void> add_batch(const std::string& key) {
    auto guard = co_await m->pending_batches->lock.write();
    m->pending_batches->value[key].push_back(PendingBatch{});
  }
  // Makes the relay a wanted target by listing it under the one shared coordinate. Several relays
  // can be added in a test; they all end up in the same repository entry.
  asio::awaitable<void> index(const std::string& relay) {
    auto guard = co_await m->repository_index->lock.write();
    m->repository_index->value[kCoordinate].relays.insert(relay);
  }
  // Reads one class of the retained-state gauge. It dereferences the manager's metrics, so it must
  // not be called on a Rig built with false.
  double retained(std::string_view cls) {
    return m->metrics->retained_state_current->with_labels({cls}).get();
  }
};

// Builds an otherwise default state: not trusted, no repositories and no events unless the caller
// adds them. With complete set and status Connected this is the plain empty relay that the
// disconnect pass lets go.
RelayState with(RelaySyncStatus status, bool complete = false) {
  RelayState s;
  s.status = status;
  s.historic_sync_complete = complete;
  return s;
}

// ---- empty relays

TEST(HealthChecker, OnlyRelaysThatCarryNothingAndAreNotWantedAreDisconnected) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    ::vesk::testing::LogCapture logs;
    Rig rig;
    auto& m = *rig.m;
    // One relay and the single reason, if any, that should keep it. Each row differs from the
    // plain empty relay in as few fields as possible, so a failing row points at the rule that
    // broke.
    struct Case {
      std::string key;
      RelayState state;
      bool batch = false;
      bool target = false;
      std::optional<MonoTime> dependency_until;
      // What the pass leaves: Disconnecting, nothing (forgotten) or the
      // state untouched.
      std::optional<RelaySyncStatus> after;
    };
    // Read from the steady clock and not from the Rig's manual one, because the retention instants
    // are compared with real time. One hour ahead cannot run out during the test, and one second
    // back has already passed.
    const auto now = std::chrono::steady_clock::now();
    RelayState trusted = with(RelaySyncStatus::Connected, true);
    trusted.trusted = true;
    RelayState holding = with(RelaySyncStatus::Connected, true);
    // A single default event id is enough, since the row only needs the relay to be non-empty.
    holding.root_events.insert(pn::EventId{});
    std::vector<Case> cases{
        {"ws://127.0.0.1:5001", trusted, false, false, {}, RelaySyncStatus::Connected},
        {"ws://127.0.0.1:5002", with(RelaySyncStatus::Syncing), false, false, {}, RelaySyncStatus::Syncing},
        {"ws://127.0.0.1:5003", with(RelaySyncStatus::Connected, true), false, false, {}, RelaySyncStatus::Disconnecting},
        {"ws://127.0.0.1:5004", holding, false, false, {}, RelaySyncStatus::Connected},
        {"ws://127.0.0.1:5005", with(RelaySyncStatus::Connected, true), false, true, {}, RelaySyncStatus::Connected},
        {"ws://127.0.0.1:5006", with(RelaySyncStatus::Connected, true), true, false, {}, RelaySyncStatus::Connected},
        {"ws://127.0.0.1:5007", with(RelaySyncStatus::Connecting, true), false, false, {}, RelaySyncStatus::Connecting},
        {"ws://127.0.0.1:5008", with(RelaySyncStatus::Disconnected), false, false, {}, std::nullopt},
        {"ws://127.0.0.1:5009", with(RelaySyncStatus::Connected, true), false, false, now + 1h, RelaySyncStatus::Connected},
        {"ws://127.0.0.1:5010", with(RelaySyncStatus::Connected, true), false, false, now - 1s,
         RelaySyncStatus::Disconnecting},
    };
    // All rows are seeded before the pass and share one manager, so the pass has to tell them
    // apart in one go and the logged count covers the whole table.
    for (const auto& c : cases) {
      co_await rig.relay(c.key, c.state);
      if (c.batch) co_await rig.add_batch(c.key);
      if (c.target) co_await rig.index(c.key);
      if (c.dependency_until) m.dependency_relays_retained_until[c.key] = *c.dependency_until;
    }
    co_await m.check_disconnects();
    for (const auto& c : cases) {
      std::optional<RelaySyncStatus> after;
      co_await rig.status_of(c.key, after);
      // EXPECT and not an assertion that leaves the coroutine, so every row is reported with its
      // relay even after one has failed.
      EXPECT_EQ(after, c.after) << c.key;
    }
    // The passed instant was dropped in the pass that let its relay go.
    CO_ASSERT_EQ(m.dependency_relays_retained_until.size(), 1u);
    CO_ASSERT_TRUE(m.dependency_relays_retained_until.contains("ws://127.0.0.1:5009"));
    // The three are ports 5003 and 5010, which go to Disconnecting, and 5008, which was already
    // Disconnected and is forgotten. Both outcomes are counted in the one summary line.
    CO_ASSERT_EQ(logs.count("Found empty non-bootstrap relays to disconnect count=3 relay_sample="), 1u);

    // A discovery target is kept too.
    m.upkeep.connection_targets = [](const SyncManager&, std::unordered_set<std::string>& keep) {
      keep.insert("ws://127.0.0.1:5011");
    };
    // The same state as port 5003, which the first pass disconnected. The hook's entry is the only
    // difference, so it alone explains why this relay stays Connected.
    co_await rig.relay("ws://127.0.0.1:5011", with(RelaySyncStatus::Connected, true));
    co_await m.check_disconnects();
    std::optional<RelaySyncStatus> kept;
    co_await rig.status_of("ws://127.0.0.1:5011", kept);
    CO_ASSERT_TRUE(kept == RelaySyncStatus::Connected);
  });
}

// Seven empty relays are let go in one pass. The summary must report the full count while its
// sample stays short, so the log line does not grow with the number of relays.
TEST(HealthChecker, TheRelaySampleNamesAtMostFive) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    ::vesk::testing::LogCapture logs;
    Rig rig;
    for (int i = 0; i < 7; ++i)
      co_await rig.relay("ws://127.0.0.1:" + std::to_string(5100 + i), with(RelaySyncStatus::Connected, true));
    co_await rig.m->check_disconnects();
    const auto lines = logs.matching("INFO Found empty non-bootstrap relays to disconnect");
    CO_ASSERT_EQ(lines.size(), 1u);
    // The 13 is the length of "relay_sample=", so the sample starts right after the equals sign
    // and runs to the end of the line.
    const auto sample = lines[0].substr(lines[0].find("relay_sample=") + 13);
    // Five comma-separated relays contain four commas; all seven would contain six.
    CO_ASSERT_EQ(std::count(sample.begin(), sample.end(), ','), 4);
    CO_ASSERT_NE(lines[0].find("count=7"), std::string::npos);
  });
}

// ---- reconnects

TEST(HealthChecker, DisconnectedRelaysThatAreWantedAreRetriedOnceTheirBackoffAllows) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    ::vesk::testing::LogCapture logs;
    Rig rig;
    auto& m = *rig.m;
    // Three separate reasons to be wanted are covered: trusted (5201), already holding a
    // repository (5202) and listed in the repository index (5203). Port 5204 has none of them, and
    // 5205 is wanted but held back by its backoff.
    RelayState trusted = with(RelaySyncStatus::Disconnected);
    trusted.trusted = true;
    RelayState holding = with(RelaySyncStatus::Disconnected);
    holding.full_repos.insert(kCoordinate);
    co_await rig.relay("ws://127.0.0.1:5201", trusted);
    co_await rig.relay("ws://127.0.0.1:5202", holding);
    co_await rig.relay("ws://127.0.0.1:5203", with(RelaySyncStatus::Disconnected));
    co_await rig.index("ws://127.0.0.1:5203");
    co_await rig.relay("ws://127.0.0.1:5204", with(RelaySyncStatus::Disconnected));  // nobody wants it
    co_await rig.relay("ws://127.0.0.1:5205", with(RelaySyncStatus::Disconnected));
    co_await rig.index("ws://127.0.0.1:5205");
    m.health_tracker->record_failure("ws://127.0.0.1:5205");  // backing off for 1 s

    co_await m.retry_disconnected_relays();
    for (const char* key : {"ws://127.0.0.1:5201", "ws://127.0.0.1:5202", "ws://127.0.0.1:5203"}) {
      std::optional<RelaySyncStatus> after;
      co_await rig.status_of(key, after);
      EXPECT_TRUE(after == RelaySyncStatus::Connecting) << key;
      // The status change alone is not enough: the attempt must also be recorded as queued.
      EXPECT_TRUE(m.queued_connection_attempts.contains(key)) << key;
    }
    for (const char* key : {"ws://127.0.0.1:5204", "ws://127.0.0.1:5205"}) {
      std::optional<RelaySyncStatus> after;
      co_await rig.status_of(key, after);
      // Both stay Disconnected, for different reasons: one is not wanted, the other is not yet
      // allowed.
      EXPECT_TRUE(after == RelaySyncStatus::Disconnected) << key;
    }
    CO_ASSERT_EQ(logs.count("Attempting reconnection for disconnected relays count=3"), 1u);
    CO_ASSERT_EQ(logs.count("Attempting reconnection relay=ws://127.0.0.1:5201 health_state=Healthy"), 1u);

    // Once the backoff has run out the relay is retried.
    rig.clock.advance(2s);
    // Two seconds have passed on the manual clock against a backoff of one, so port 5205 is due.
    // Its log line says Degraded where 5201 said Healthy, because the recorded failure still
    // counts after the backoff ends.
    co_await m.retry_disconnected_relays();
    std::optional<RelaySyncStatus> retried;
    co_await rig.status_of("ws://127.0.0.1:5205", retried);
    CO_ASSERT_TRUE(retried == RelaySyncStatus::Connecting);
    CO_ASSERT_EQ(logs.count("Attempting reconnection relay=ws://127.0.0.1:5205 health_state=Degraded"), 1u);
  });
}

// ---- pause recovery

TEST(HealthChecker, EndedPausesRestoreLiveCoverageOnlyAfterRateLimitsAndSubmitTheRelaysActions) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    ::vesk::testing::LogCapture logs;
    Rig rig;
    auto& m = *rig.m;
    const std::string limited = "ws://127.0.0.1:5301";
    const std::string failed = "ws://127.0.0.1:5302";
    const std::string still = "ws://127.0.0.1:5303";
    for (const auto& key : {limited, failed, still}) {
      co_await rig.relay(key, with(RelaySyncStatus::Connected, true));
      co_await rig.index(key);
    }
    // Two recorders keep the two halves of recovery apart: restored takes the live coverage calls
    // together with their generation, applied takes the submitted filter actions.
    std::vector<std::pair<std::string, std::uint64_t>> restored;
    std::vector<AddFilters> applied;
    m.upkeep.restore_live_coverage = [&](SyncManager&, std::string relay, std::uint64_t generation)
        -> asio::awaitable<void> {
      restored.emplace_back(std::move(relay), generation);
      co_return;
    };
    m.upkeep.apply_sync_filters = [&](SyncManager&, AddFilters action) -> asio::awaitable<void> {
      applied.push_back(std::move(action));
      co_return;
    };

    // Timeline on the manual clock: at 0 s all three relays are paused, two by a rate limit and
    // one by a request failure. At 40 s the third gets a request failure on top, and the pass runs
    // at 70 s. By then the pauses begun at 0 s are over, but the one begun at 40 s is only 30 s
    // old and still holds.
    m.health_tracker->record_rate_limit(limited);
    m.health_tracker->record_request_failure(failed);
    m.health_tracker->record_rate_limit(still);
    rig.clock.advance(40s);
    m.health_tracker->record_request_failure(still);  // runs past the rate limit's end
    rig.clock.advance(30s);

    co_await m.check_rate_limit_recovery();
    // Only the rate-limited relay has its live coverage restored. The relay paused by a request
    // failure gets its actions submitted below but no restore call.
    CO_ASSERT_EQ(restored.size(), 1u);
    CO_ASSERT_EQ(restored[0].first, limited);
    // The hook must receive the connection's current subscription generation, so the restore is
    // tied to the subscriptions that exist now.
    CO_ASSERT_EQ(restored[0].second, m.connections.at(limited).current_subscription_generation());
    CO_ASSERT_EQ(applied.size(), 2u);
    // Compared as a set because the order in which the pass visits the relays is not fixed by the
    // test.
    std::set<std::string> submitted{applied[0].relay_url, applied[1].relay_url};
    CO_ASSERT_TRUE(submitted == (std::set<std::string>{limited, failed}));
    // The action carries the coordinate that index() listed for the relay, so the recovered work
    // comes from the repository index and not from the relay's own, empty, state.
    CO_ASSERT_TRUE(applied[0].items.full_repos.contains(kCoordinate));
    CO_ASSERT_EQ(logs.count("Subscription pause expired; probing coverage"), 2u);
    CO_ASSERT_EQ(logs.count("Submitting recovered actions after subscription pause relay=" + limited +
                            " full_repo_count=1 state_only_repo_count=0 event_count=0"),
                 1u);
    // Still paused: skipped, and its repair waits in the set.
    CO_ASSERT_TRUE(m.paused_coverage_probes == (std::unordered_set<std::string>{still}));

    // Its request pause ends: now it is restored too.
    rig.clock.advance(60s);
    // Now at 130 s, 90 s after the request failure. The rate limit had ended long before, yet the
    // restore it called for was remembered in the probe set and is carried out only now, after
    // which the set is empty.
    co_await m.check_rate_limit_recovery();
    CO_ASSERT_EQ(restored.size(), 2u);
    CO_ASSERT_EQ(restored[1].first, still);
    CO_ASSERT_TRUE(m.paused_coverage_probes.empty());
  });
}

// ---- byte-limited catch-up

TEST(HealthChecker, ADueCatchUpRunsForOneEligibleRelayAndWaitsOutPendingBatches) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    ::vesk::testing::LogCapture logs;
    Rig rig;
    auto& m = *rig.m;
    // Maps a relay to the instant its next catch-up is due. The hook hands the pass a pointer to
    // this map, so the pass reschedules entries in place and the test reads the new instants
    // directly.
    std::unordered_map<std::string, MonoTime> schedule;
    struct Call {
      std::string relay;
      std::size_t filters = 0;
      PendingItems items;
      std::uint64_t since = 0;
    };
    std::vector<Call> calls;
    std::vector<std::uint64_t> filter_since;
    m.upkeep.byte_limited_catchup = [&](SyncManager&) { return &schedule; };
    m.upkeep.complete_live_filters = [&](SyncManager&, std::string, std::uint64_t since,
                                         std::vector<pn::Filter>& out) -> asio::awaitable<void> {
      filter_since.push_back(since);
      // Two filters, so the count can be recognised when it arrives at the historic sync hook.
      out.assign(2, pn::Filter{});
      co_return;
    };
    m.upkeep.historic_sync = [&](SyncManager&, std::string relay, std::vector<pn::Filter> filters, PendingItems items,
                                 std::uint64_t since) -> asio::awaitable<void> {
      calls.push_back(Call{std::move(relay), filters.size(), std::move(items), since});
      co_return;
    };
    const std::string busy = "ws://127.0.0.1:5401";
    const std::string ready = "ws://127.0.0.1:5402";
    const std::string gone = "ws://127.0.0.1:5403";
    co_await rig.relay(busy, with(RelaySyncStatus::Connected, true));
    co_await rig.add_batch(busy);
    // Syncing, with its history incomplete, is still eligible; what holds the other relay back is
    // its pending batch.
    co_await rig.relay(ready, with(RelaySyncStatus::Syncing));
    co_await rig.index(ready);
    const auto interval = byte_limited_catchup_interval();

    // Each pass takes at most one due relay.
    const auto start = std::chrono::steady_clock::now();
    schedule[busy] = start - 1s;
    co_await m.sync_due_byte_limited_relay();
    CO_ASSERT_TRUE(calls.empty());
    // A relay with a batch outstanding is put off by 10 s from the time of the pass, not by the
    // full interval. The extra second in the upper bound allows for the time between reading the
    // clock and running the pass.
    CO_ASSERT_TRUE(schedule[busy] >= start + 10s && schedule[busy] < start + 11s);

    schedule[ready] = start - 1s;
    // One hour ahead, so this relay is not due yet. The busy relay was just moved 10 s on, which
    // leaves ready as the only candidate for the next pass.
    schedule[gone] = start + 1h;
    const std::uint64_t wall = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    co_await m.sync_due_byte_limited_relay();
    CO_ASSERT_EQ(calls.size(), 1u);
    CO_ASSERT_EQ(calls[0].relay, ready);
    CO_ASSERT_EQ(calls[0].filters, 2u);
    CO_ASSERT_TRUE(calls[0].items.full_repos.contains(kCoordinate));
    // The catch-up reaches back one interval plus 60 s of overlap. If the interval were 900 s and
    // the wall clock stood at 10000, since would be 9040. The next line accepts up to 2 s more, as
    // the pass reads the clock later than the test does.
    const std::uint64_t expected = wall - static_cast<std::uint64_t>(interval.count()) - 60;
    CO_ASSERT_TRUE(calls[0].since >= expected && calls[0].since <= expected + 2);
    // The filters and the sync call must share the same lower bound, otherwise the filters would
    // ask for a different span than the sync records.
    CO_ASSERT_EQ(filter_since[0], calls[0].since);
    CO_ASSERT_TRUE(schedule[ready] >= start + interval);
    CO_ASSERT_EQ(logs.count("Starting paced catch-up for byte-limited persistent coverage relay=" + ready), 1u);

    // A relay that is not connected only moves on by the interval.
    schedule[gone] = start - 1s;
    co_await m.sync_due_byte_limited_relay();
    // Still one call: the entry was due, but there is no such relay to sync. Moving it on by the
    // interval keeps it from being picked as due in every following pass.
    CO_ASSERT_EQ(calls.size(), 1u);
    CO_ASSERT_TRUE(schedule[gone] >= start + interval);
  });
}

// ---- metrics and the naughty list

TEST(HealthChecker, APassPublishesHealthAndTheFourteenRetainedClasses) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    ::vesk::testing::LogCapture logs;
    Rig rig;
    auto& m = *rig.m;
    const std::string a = "ws://127.0.0.1:5501";
    const std::string b = "ws://127.0.0.1:5502";
    co_await rig.relay(a, with(RelaySyncStatus::Syncing));
    co_await rig.relay(b, with(RelaySyncStatus::Syncing));
    // The batches also give both relays something pending. Two on one and one on the other make 3
    // batches, and at two subscriptions each, as the hook below reports, the subscriptions gauge
    // shows 6.
    co_await rig.add_batch(a);
    co_await rig.add_batch(a);
    co_await rig.add_batch(b);
    m.upkeep.batch_subscriptions = [](const PendingBatch&) -> std::size_t { return 2; };
    m.upkeep.deferred_consolidations = [](const SyncManager&) -> std::size_t { return 4; };
    m.auth_retries.insert({a, "sub"});
    // The 9 is the stored value, not a number of attempts queued; the gauge counts map entries and
    // must show 1.
    m.queued_connection_attempts[b] = 9;
    m.purgatory_dependency_selections[pn::EventId{}] = std::chrono::steady_clock::now();
    m.dependency_relays_retained_until[a] = std::chrono::steady_clock::now() + 1h;
    // The same relay is rate limited on the next line, so its repair cannot run in this pass and
    // is still there to be counted as pending.
    m.paused_coverage_probes.insert(b);
    m.health_tracker->record_rate_limit(b);
    m.health_tracker->naughty_list()->record("ws://bad.example", NaughtyCategory::DnsLookupFailed, "no such host");

    co_await m.health_and_metrics_pass();
    const std::vector<std::pair<std::string, double>> expected{
        {"pending_batches", 3},        {"pending_subscriptions", 6},  {"auth_retries", 1},
        {"queued_connection_attempts", 1}, {"purgatory_dependencies", 1}, {"dependency_relays", 1},
        {"related_dependency_events", 0}, {"deferred_consolidations", 4}, {"pending_live_repairs", 1},
        {"descendant_rotations", 0},   {"nip65_eligible_authors", 0}, {"mailbox_probe_relays", 0},
        {"mailbox_probe_cursors", 0},  {"mailbox_probe_active", 0},
    };
    // Classes with nothing seeded are checked for zero as well, so a value published under the
    // wrong label shows up.
    for (const auto& [cls, value] : expected) EXPECT_EQ(rig.retained(cls), value) << cls;
    CO_ASSERT_EQ(m.metrics->relay_status->with_labels({b}).get(), 5.0);  // rate limited
    CO_ASSERT_EQ(m.metrics->relay_status->with_labels({a}).get(), 1.0);
    CO_ASSERT_EQ(m.metrics->naughty_relays_total->with_labels({"dns_lookup_failed"}).get(), 1.0);
    // Each missing step is named once, however many passes run.
    m.upkeep.schedule_nip65_discovery = nullptr;
    co_await m.health_and_metrics_pass();
    co_await m.health_and_metrics_pass();
    CO_ASSERT_EQ(logs.count("Sync upkeep step not available; skipped step=schedule_nip65_discovery"), 1u);

    // The naughty entry expires after its twelve hours.
    rig.clock.advance(std::chrono::hours(13));
    co_await m.health_and_metrics_pass();
    CO_ASSERT_EQ(logs.count("Relay removed from naughty list after expiration, will retry relay=ws://bad.example"), 1u);
    // The gauge must be written back to zero once the category is empty; otherwise it would go on
    // showing the last non-zero count.
    CO_ASSERT_EQ(m.metrics->naughty_relays_total->with_labels({"dns_lookup_failed"}).get(), 0.0);
  });
}

// The disconnect check is part of the full pass and must not depend on metrics being present: the
// empty relay still goes to Disconnecting.
TEST(HealthChecker, WithoutMetricsTheChoresStillRun) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    Rig rig(false);
    co_await rig.relay("ws://127.0.0.1:5601", with(RelaySyncStatus::Connected, true));
    co_await rig.m->health_and_metrics_pass();
    std::optional<RelaySyncStatus> after;
    co_await rig.status_of("ws://127.0.0.1:5601", after);
    CO_ASSERT_TRUE(after == RelaySyncStatus::Disconnecting);
    CO_ASSERT_FALSE(rig.m->metrics.has_value());
  });
}

// ---- the checker task

TEST(HealthChecker, TheTaskPassesEveryTwoSecondsAndEndsOnShutdown) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ::vesk::testing::LogCapture logs;
    Rig rig;
    // Copied out before the manager is moved into the shared wrapper. From that move on rig.m is
    // null, so neither retained() nor the other Rig helpers may be used.
    auto metrics = *rig.m->metrics;
    co_await rig.add_batch("ws://127.0.0.1:5701");
    auto shared = std::make_shared<SharedSyncManager>(std::move(rig.m));
    pa::TaskGroup group(ex);
    // The subscription is taken here, before the signal is sent, because a broadcast receiver only
    // sees what is sent after it subscribed.
    group.spawn("checker", run_health_and_metrics_checker(shared, rig.shutdown->subscribe()));
    const bool started =
        co_await eventually([&] { return logs.has_message("Health and metrics checker started with 2s interval"); });
    CO_ASSERT_TRUE(started);
    const auto t0 = std::chrono::steady_clock::now();
    const bool passed = co_await eventually(
        [&] { return metrics.retained_state_current->with_labels({"pending_batches"}).get() == 1.0; }, 5000ms);
    CO_ASSERT_TRUE(passed);
    // The first pass must come after a wait, not at once. The bound is 1.5 s and not 2 s because
    // t0 is read only after the polling loop has noticed the start message, when part of the
    // interval is already gone.
    CO_ASSERT_TRUE(std::chrono::steady_clock::now() - t0 >= 1500ms);
    rig.shutdown->send(ShutdownSignal{});
    // Returns only once the checker has ended, so a task that ignored the signal would hang here
    // instead of passing.
    co_await group.join();
    CO_ASSERT_TRUE(logs.has_message("Health and metrics checker received shutdown signal"));
    CO_ASSERT_EQ(group.failed(), 0u);
  });
}

// ---- the refused-events index cleanup

TEST(RejectedIndexCleanup, HotAndColdPassesCountWhatExpiredAndStayQuietOtherwise) {
  ::vesk::testing::LogCapture logs;
  Rig rig;
  testing::ManualClock clock;
  // Hot entries last 120 s and cold ones 604800 s, which is seven days. The index runs on its own
  // manual clock, separate from the one inside the Rig.
  auto index = std::make_shared<RejectedEventsIndex>(120s, 604800s, clock.fn());
  rig.m->rejected_index = index;
  static const auto keys = pn::Keys::generate();
  const auto announcement = *pn::EventBuilder(30617, "").tag(pn::Tag{"d", "repo"}).sign(keys);
  const auto state = *pn::EventBuilder(30618, "").tag(pn::Tag{"d", "repo"}).sign(keys);

  // Nothing expired: both passes are silent.
  index->add_announcement_from_relay(announcement, keys.public_key(), "repo", RejectionReason::Other, std::nullopt);
  rejected_index_hot_pass(*rig.m);
  rejected_index_cold_pass(*rig.m);
  EXPECT_EQ(logs.count("Cleaned up expired entries"), 0u);

  index->add_state_from_relay(state, keys.public_key(), "repo", RejectionReason::Other, std::nullopt);
  // One second past the hot lifetime and far short of the cold one, so both entries leave the hot
  // tier and remain in the cold index.
  clock.advance(121s);
  // Either label's call sweeps every entry; the first one counts them.
  rejected_index_hot_pass(*rig.m);
  EXPECT_EQ(logs.count("Cleaned up expired entries from rejected events hot cache announcements=2 states=0"), 1u);
  EXPECT_EQ(index->hot_len(), 0u);
  EXPECT_EQ(index->cold_len(), 2u);

  // The hot pass sweeps the cold tier too: once the cold entries expired,
  // the cold pass counts only the unrecoverable one.
  pn::EventId id{};
  id.bytes[0] = 7;
  index->add_unrecoverable(id, 1);
  // The clock now stands at 604922 s, so the entries added at 0 s are past seven days. The
  // unrecoverable id was added at 121 s and is exactly 604801 s old, one second over.
  clock.advance(604801s);
  rejected_index_hot_pass(*rig.m);
  EXPECT_EQ(index->cold_len(), 0u);
  rejected_index_cold_pass(*rig.m);
  EXPECT_EQ(logs.count("Cleaned up expired entries from rejected events cold index announcements=0 states=0 "
                       "unrecoverable=1 related=0"),
            1u);
  // Still one line from the earlier pass: this time the hot tier was already empty, and the hot
  // pass does not report the cold entries it swept.
  EXPECT_EQ(logs.count("Cleaned up expired entries from rejected events hot cache"), 1u);
  EXPECT_EQ(index->unrecoverable_len(), 0u);
  rejected_index_cold_pass(*rig.m);
  // A repeated cold pass finds nothing left and adds no line.
  EXPECT_EQ(logs.count("Cleaned up expired entries from rejected events cold index"), 1u);
}

// ---- the daily re-sync

TEST(DailyTimer, TheDelayIsUniformOverTwentyThreeToTwentyFiveHours) {
  // The lowest draw gives exactly 23 h, which is 82800 s.
  const auto low = daily_delay_from_bits(0);
  EXPECT_EQ(low.hours, 23.0);
  EXPECT_EQ(low.delay, std::chrono::seconds(82800));
  const auto high = daily_delay_from_bits(std::numeric_limits<std::uint64_t>::max());
  EXPECT_LT(high.hours, 25.0);
  // The highest draw stays just under 25 h. That is 90000 s, and cutting to whole seconds gives
  // 89999, so the upper bound is never reached.
  EXPECT_EQ(high.delay, std::chrono::seconds(89999));
  // Only the top 53 bits count.
  EXPECT_EQ(daily_delay_from_bits(0x7ff).hours, 23.0);
  // Only the top bit set is half of the range: 23 h plus half of two hours is 24 h, or 86400 s.
  EXPECT_EQ(daily_delay_from_bits(std::uint64_t{1} << 63).delay, std::chrono::seconds(86400));
}

// Writes down the daily sync's hook calls in order, with the relay and the reason text. The
// installed lambdas capture this, so the recorder must stay in place for as long as the manager
// may call them.
struct DailyRecorder {
  std::vector<std::string> calls;
  void install(SyncManager& m, std::size_t missing) {
    m.steps.cancel_history = [this](SyncManager&, const std::string& r) { calls.push_back("cancel_history " + r); };
    m.steps.cancel_deferred_consolidation = [this](SyncManager&, const std::string& r, std::string_view why) {
      calls.push_back("cancel_deferred " + r + " " + std::string(why));
    };
    m.upkeep.close_descendant_live_coverage = [this](SyncManager&, std::string r,
                                                     std::string_view why) -> asio::awaitable<bool> {
      calls.push_back("close_descendant " + r + " " + std::string(why));
      co_return true;
    };
    m.upkeep.forget_descendant_rotation = [this](SyncManager&, const std::string& r) {
      calls.push_back("forget_rotation " + r);
    };
    m.upkeep.drop_missing_events = [this, missing](SyncManager&, const std::string& r) {
      calls.push_back("drop_missing " + r);
      // The number returned here is what the daily sync logs as dropped ids; zero stands for a
      // relay with nothing waiting for recovery.
      return missing;
    };
    m.steps.recompute = [this](SyncManager&, std::string r) -> asio::awaitable<void> {
      calls.push_back("recompute " + r);
      co_return;
    };
  }
};

TEST(DailySync, ARelayWithoutAConnectionIsResetUpToItsCoverageAndKeepsItsBatches) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    ::vesk::testing::LogCapture logs;
    Rig rig;
    auto& m = *rig.m;
    DailyRecorder rec;
    rec.install(m, 3);
    const std::string relay = "ws://127.0.0.1:5801";
    RelayState state = with(RelaySyncStatus::Disconnected);
    state.full_repos.insert(kCoordinate);
    {
      auto guard = co_await m.relay_states->lock.write();
      // Written straight into the map instead of through relay(), which would register a
      // connection. The test needs a relay that has state but no connection.
      m.relay_states->value[relay] = state;
    }
    co_await rig.add_batch(relay);
    m.paused_coverage_probes.insert(relay);
    co_await m.daily_sync(relay);
    const std::vector<std::string> expected{
        "cancel_history " + relay, "cancel_deferred " + relay + " daily sync reset",
        "close_descendant " + relay + " daily sync reset", "forget_rotation " + relay};
    // The exact list also shows where the sync stops: neither drop_missing nor recompute appears,
    // because the missing connection ends it after the coverage steps.
    CO_ASSERT_TRUE(rec.calls == expected);
    CO_ASSERT_EQ(logs.count("No connection for relay, skipping daily sync relay=" + relay), 1u);
    CO_ASSERT_TRUE(m.paused_coverage_probes.empty());
    // The batch and the repository set survive, in contrast to the connected case, while the
    // relay's waiting coverage probe has been dropped.
    CO_ASSERT_EQ(m.pending_batches->value[relay].size(), 1u);
    CO_ASSERT_EQ(m.relay_states->value[relay].full_repos.size(), 1u);
  });
}

TEST(DailySync, AConnectedRelayLosesItsBatchesAndSyncStateAndStartsAfresh) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    ::vesk::testing::LogCapture logs;
    Rig rig;
    auto& m = *rig.m;
    DailyRecorder rec;
    rec.install(m, 3);
    const std::string relay = "ws://127.0.0.1:5802";
    RelayState state = with(RelaySyncStatus::Connected, true);
    state.full_repos.insert(kCoordinate);
    state.state_only_repos.insert("30617:bb:other");
    state.root_events.insert(pn::EventId{});
    state.announcements_synced = true;
    co_await rig.relay(relay, state);
    co_await rig.add_batch(relay);
    co_await m.daily_sync(relay);

    CO_ASSERT_EQ(logs.count("Daily sync reset pending missing-event recovery relay=" + relay + " dropped_missing_ids=3"),
                 1u);
    // The two repositories are one full and one state-only, so the logged number is the sum of
    // both sets.
    CO_ASSERT_EQ(logs.count("Cleared sync state for daily sync relay=" + relay + " repos_cleared=2 events_cleared=1"),
                 1u);
    CO_ASSERT_FALSE(m.pending_batches->value.contains(relay));
    const RelayState& after = m.relay_states->value[relay];
    CO_ASSERT_TRUE(after.full_repos.empty() && after.root_events.empty() && !after.announcements_synced);
    // The reset clears what was synced but leaves the connection status alone.
    CO_ASSERT_TRUE(after.status == RelaySyncStatus::Connected);
    // The fresh start ran to its re-plan.
    CO_ASSERT_EQ(rec.calls.back(), "recompute " + relay);
    CO_ASSERT_EQ(logs.count("Starting fresh_start relay=" + relay), 1u);

    // With nothing waiting for recovery there is no recovery line.
    DailyRecorder quiet;
    // Replaces the first recorder's hooks with ones reporting zero missing ids. The count below
    // then has to stay at one after the second sync.
    quiet.install(m, 0);
    co_await m.daily_sync(relay);
    CO_ASSERT_EQ(logs.count("Daily sync reset pending missing-event recovery"), 1u);
  });
}

// The test-mode step limit (2 s) for one test, the earlier value after.
struct TestModeStepLimit {
  // Empty when the variable was not set, so the destructor can tell that from an empty value and
  // unset it again. The text is copied before setenv runs, since that call may invalidate the
  // pointer getenv returned.
  std::optional<std::string> before;
  TestModeStepLimit() {
    if (const char* v = std::getenv("VESK_TEST")) before = v;
    ::setenv("VESK_TEST", "1", 1);
  }
  ~TestModeStepLimit() {
    if (before) ::setenv("VESK_TEST", before->c_str(), 1);
    else ::unsetenv("VESK_TEST");
  }
};

TEST(DailySync, AStalledRelayCostsTheResetOneStepLimitAndTheResetGoesOn) {
  // Set before run starts and restored after it returns, so the short limit holds for the
  // manager's whole life in this test.
  TestModeStepLimit test_mode;
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ::vesk::testing::LogCapture logs;
    Rig rig;
    auto& m = *rig.m;
    DailyRecorder rec;
    rec.install(m, 0);
    StallingRelay stalling;
    const std::string relay = "ws://127.0.0.1:5901";
    RelayConnectionEnv env;
    env.transport = stalling.transport();
    auto connection = RelayConnection::new_with_database(ex, relay, nullptr, std::nullopt, false, true, env);
    auto connected = co_await connection.connect(1);
    CO_ASSERT_TRUE(connected);
    // Three live subscriptions make the timing meaningful: closing them under one shared limit
    // takes about 2 s, while a 2 s limit for each would take 6 s.
    for (const char* id : {"live-1", "live-2", "live-3"}) {
      auto subscribed = co_await connection.subscribe_filters_with_id(id, connection_rig::kinds(30617), std::nullopt);
      CO_ASSERT_TRUE(subscribed);
    }
    // Put into the map by hand because register_relay would create a connection of its own,
    // without the stalling transport.
    m.connections.insert_or_assign(relay, connection);
    RelayState state = with(RelaySyncStatus::Connected, true);
    state.full_repos.insert(kCoordinate);
    {
      auto guard = co_await m.relay_states->lock.write();
      m.relay_states->value[relay] = state;
    }
    co_await rig.add_batch(relay);

    // Switched on only now, because connecting and subscribing above need a relay that still
    // responds.
    stalling.stalled->store(true);
    const auto start = std::chrono::steady_clock::now();
    co_await m.daily_sync(relay);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 2s);
    // The upper bound fails if each of the three subscriptions waits out its own limit, and the
    // lower one fails if the stall was not hit at all.
    EXPECT_LT(took, 6s);
    CO_ASSERT_EQ(logs.count("Relay operation timed out under the sync manager lock step=unsubscribe_all relay=" +
                            relay + " timeout_ms=2000"),
                 1u);
    // Nothing of the old round is left: batches, sync state; the fresh
    // start ran.
    CO_ASSERT_FALSE(m.pending_batches->value.contains(relay));
    CO_ASSERT_TRUE(m.relay_states->value[relay].full_repos.empty());
    CO_ASSERT_EQ(rec.calls.back(), "recompute " + relay);

    // The flag is cleared before the wake-up so that a waiter that checks it again finds the stall
    // over. The connections are dropped last, once nothing is held up in the transport.
    stalling.stalled->store(false);
    stalling.release->notify_all();
    m.connections.clear();
  });
}

}  // namespace
}  // namespace vesk::sync
