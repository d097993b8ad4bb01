// The sync manager's live coverage without a relay: what sync_live does
// before any REQ (no filters, no connection, a byte limit that leaves every
// group out, too few slots), the complete live set of a relay, the session
// steps it fills, and the deferred consolidation's life.
#include <gtest/gtest.h>

#include "src/sync/manager/sync_manager.hpp"
#include "support/log_capture.hpp"
#include "tests/src/sync/connection_rig.hpp"

namespace vesk::sync {
namespace {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using namespace std::chrono_literals;
using connection_rig::run;

// The same string keys the manager's maps and ends up in the expected log lines, so a test that
// seeds state under one spelling and calls the manager with another would miss its own entry.
constexpr const char* kRelay = connection_rig::kUrl;

// Every test builds its own manager here, so connections, deferrals and pending batches recorded
// in one test cannot reach the next.
std::unique_ptr<SyncManager> manager() {
  SyncManager::Args args;
  args.config.sync_allow_non_global_targets = true;
  auto made = SyncManager::create(std::move(args));
  EXPECT_TRUE(made) << made.error().display();
  return std::move(*made);
}

// Compares filter lists as JSON in their given order; a reordered list therefore counts as a
// mismatch, and a failure prints readable filters.
std::vector<std::string> texts(const std::vector<pn::Filter>& filters) {
  std::vector<std::string> out;
  for (const auto& f : filters) out.push_back(f.to_json());
  return out;
}

// Makes n filters that differ only in their kind: 1000, 1001 and so on. The number of filters
// decides the number of groups, so 12 filters at the default maximum of 10 make two groups, which
// the overflow count further down relies on.
std::vector<pn::Filter> kind_filters(std::size_t n) {
  std::vector<pn::Filter> out;
  for (std::size_t i = 0; i < n; ++i) {
    pn::Filter f;
    f.add_kind(static_cast<pn::Kind>(1000 + i));
    out.push_back(f);
  }
  return out;
}

// Pins the return values callers depend on. request answers true when the caller should
// consolidate right away and false when the relay has been noted for later; its second argument
// says whether batches are pending. take_ready answers true once, when a noted relay has nothing
// pending any more, and removes the note as it does so.
TEST(DeferredConsolidations, DeferWhileBatchesArePendingAndRunOnceTheyDrain) {
  DeferredConsolidations d;
  const std::string r = "wss://one.example";
  EXPECT_FALSE(d.request(r, true));
  EXPECT_TRUE(d.contains(r));
  EXPECT_FALSE(d.take_ready(r, true));  // still pending: stays owed
  EXPECT_TRUE(d.contains(r));
  EXPECT_TRUE(d.take_ready(r, false));
  EXPECT_FALSE(d.take_ready(r, false));  // once only
  EXPECT_FALSE(d.contains(r));
  // Having nothing pending is not enough: a relay that never asked for a consolidation must not be
  // given one.
  EXPECT_FALSE(d.take_ready("wss://never.example", false));

  // A request with nothing pending runs now and drops an earlier deferral.
  EXPECT_FALSE(d.request(r, true));
  EXPECT_TRUE(d.request(r, false));
  EXPECT_FALSE(d.contains(r));
  EXPECT_FALSE(d.request(r, true));
  // The result tells whether there was a deferral to drop, so the second cancel answers false.
  // That difference lets the cancelling step log real cancellations only.
  EXPECT_TRUE(d.cancel(r));
  EXPECT_FALSE(d.cancel(r));
  EXPECT_EQ(d.size(), 0u);
}

// Replaces the consolidate and recompute slots with recorders and changes only the pending batches
// between calls, so what runs depends on the drain alone.
TEST(LiveCoverage, DeferredConsolidationRunsThroughItsSlotsOnlyOnceBatchesDrain) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    testing::LogCapture logs;
    auto m = manager();
    const std::string relay = kRelay;
    // Shared ownership matters here: the recorders are stored in the manager, which is declared
    // earlier and so destroyed after this local pointer.
    auto calls = std::make_shared<std::vector<std::string>>();
    m->steps.consolidate = [calls](SyncManager&, std::string relay) -> asio::awaitable<void> {
      calls->push_back("consolidate " + relay);
      co_return;
    };
    m->steps.recompute = [calls](SyncManager&, std::string relay) -> asio::awaitable<void> {
      calls->push_back("recompute " + relay);
      co_return;
    };
    {
      // The guard lives only to the end of this block, so the write lock is released before the
      // manager is asked to look at the same map.
      auto guard = co_await m->pending_batches->lock.write();
      // A default-constructed batch is enough, because the deferral depends on a batch being
      // listed and not on what it contains.
      m->pending_batches->value[kRelay].push_back(PendingBatch{});
    }
    EXPECT_FALSE(m->deferred_consolidations.request(kRelay, true));

    // With a batch still listed this call must do nothing at all: no slot runs and the deferral
    // stays for a later attempt.
    co_await m->process_deferred_consolidation(relay);
    EXPECT_TRUE(calls->empty());
    EXPECT_TRUE(m->deferred_consolidations.contains(kRelay));

    {
      auto guard = co_await m->pending_batches->lock.write();
      m->pending_batches->value[kRelay].clear();  // an empty list is drained too
    }
    // Called twice on purpose. The first call takes the deferral and runs both slots; the second
    // finds none, so the total stays at two entries instead of four.
    co_await m->process_deferred_consolidation(relay);
    co_await m->process_deferred_consolidation(relay);
    CO_ASSERT_EQ(calls->size(), 2u);
    // The order is part of the contract: the live set is consolidated first, and the recompute
    // then looks for what is still lacking.
    EXPECT_EQ((*calls)[0], std::string("consolidate ") + kRelay);
    EXPECT_EQ((*calls)[1], std::string("recompute ") + kRelay);
    EXPECT_EQ(logs.count(std::string("Pending batches drained; running deferred consolidation relay=") + kRelay), 1u);

    // Empty slots are skipped with a debug line, never faked.
    m->steps.consolidate = nullptr;
    // An empty slot cannot be called, so the manager has to test each one separately; both skip
    // lines are expected below, which shows that a missing consolidate does not end the step
    // before recompute.
    m->steps.recompute = nullptr;
    EXPECT_FALSE(m->deferred_consolidations.request(kRelay, true));
    {
      // Here the relay's key is removed altogether, whereas earlier its list was emptied. Both
      // forms must count as drained.
      auto guard = co_await m->pending_batches->lock.write();
      m->pending_batches->value.erase(kRelay);
    }
    co_await m->process_deferred_consolidation(relay);
    EXPECT_EQ(logs.count(std::string("Sync step not available; skipped step=consolidate relay=") + kRelay), 1u);
    EXPECT_EQ(logs.count(std::string("Sync step not available; skipped step=recompute relay=") + kRelay), 1u);
  });
}

// Uses the cancel step that create installs itself, not a replacement, and calls it once without a
// deferral and once with one.
TEST(LiveCoverage, CancellingForgetsTheDeferralAndTheCoverageProbeAndLogsOnlyARealCancel) {
  testing::LogCapture logs;
  auto m = manager();
  ASSERT_TRUE(m->steps.cancel_deferred_consolidation);
  // Only a probe entry exists at this point. The step must remove it although no deferral is
  // recorded, and must stay silent because nothing was cancelled.
  m->paused_coverage_probes.insert(kRelay);
  m->steps.cancel_deferred_consolidation(*m, kRelay, "fresh start");
  EXPECT_FALSE(m->paused_coverage_probes.contains(kRelay));
  EXPECT_EQ(logs.count("Cancelled deferred consolidation"), 0u);

  // Now a deferral is on record, so the same step has something to cancel and logs the reason it
  // was passed.
  EXPECT_FALSE(m->deferred_consolidations.request(kRelay, true));
  m->steps.cancel_deferred_consolidation(*m, kRelay, "quick reconnect");
  EXPECT_FALSE(m->deferred_consolidations.contains(kRelay));
  EXPECT_EQ(logs.matching(std::string("DEBUG Cancelled deferred consolidation relay=") + kRelay +
                          " reason=quick reconnect")
                .size(),
            1u);
}

// Checks the set first for a relay without any recorded state, then after its state has been
// filled in.
TEST(LiveCoverage, CompleteLiveSetIsTheAnnouncementFilterPlusWhatTheRelayConfirmed) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    auto m = manager();
    const std::string relay = kRelay;
    // The live announcement filter is built without a start time. The since value passed to
    // complete_live_filters shows up only in the essential filters that follow it.
    const std::string announcement = build_announcement_filter(std::nullopt).to_json();
    const Since since = pn::Timestamp(1'700'000'000);
    std::vector<pn::Filter> out;
    co_await m->complete_live_filters(relay, since, out);
    // A relay with no entry in relay_states is not an error: the result is the announcement filter
    // alone.
    CO_ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to_json(), announcement);

    // The two coordinates and the root id use different letters, so mixing up the three sets would
    // change the resulting JSON and fail the comparison.
    RepoCoordinates full;
    full.insert("30617:" + std::string(64, 'a') + ":repo");
    RepoCoordinates state_only;
    state_only.insert("30617:" + std::string(64, 'b') + ":other");
    RootEventIds roots;
    auto root = pn::EventId::from_hex(std::string(64, 'c'));
    CO_ASSERT_TRUE(root);
    roots.insert(*root);
    {
      auto guard = co_await m->relay_states->lock.write();
      RelayState& state = m->relay_states->value[kRelay];
      state.full_repos = full;
      state.state_only_repos = state_only;
      state.root_events = roots;
    }
    // The vector still holds the filter from the first call. The expected list has a single
    // announcement, so the call must replace the contents of out and not append to them.
    co_await m->complete_live_filters(relay, since, out);
    std::vector<std::string> expected;
    expected.push_back(announcement);
    // The expected tail comes from the same builder, fed with the sets stored above, so this pins
    // which sets are used and that the announcement comes first, not the text of the essential
    // filters.
    for (auto& t : texts(build_essential_live_filters(full, state_only, roots, since))) expected.push_back(t);
    EXPECT_EQ(texts(out), expected);
  });
}

// Walks through three outcomes in which no REQ goes out: success with no filters, an error without
// a connection, and success with every group left out.
TEST(LiveCoverage, SyncLiveSettlesWithoutARelayWhenNothingIsToBeSent) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    testing::LogCapture logs;
    auto m = manager();

    // Nothing to add: fine, whatever the connection.
    const std::string unknown = "wss://unknown.example";
    std::vector<pn::Filter> none;
    // The relay is unknown to the manager, so success here means that the empty list is handled
    // before a missing connection can become an error.
    auto nothing = co_await m->sync_live(unknown, none);
    EXPECT_TRUE(nothing && nothing->empty());

    // No connection: an error text naming the relay, logged at debug only.
    auto one = kind_filters(1);
    auto missing = co_await m->sync_live(unknown, one);
    CO_ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "No connection found for live sync on wss://unknown.example");
    EXPECT_EQ(logs.matching("DEBUG No connection found for live sync relay=wss://unknown.example").size(), 1u);
    EXPECT_EQ(logs.matching("ERROR").size(), 0u);

    // A learned limit too small for any group: every group is left to the
    // paced catch-up and nothing is sent.
    auto conn = connection_rig::offline(ex);
    // The limit is read out of the relay's own error text; the 1000 in this message comes back as
    // remote_limit=1000 in the warning below.
    CO_ASSERT_TRUE(conn.record_subscription_byte_limit("error: active subscriptions exceed max size 1000"));
    m->connections.emplace(kRelay, conn);
    // Taken before the call, so the recorded deadline must be at least this time plus the
    // interval, however long sync_live itself takes.
    const auto before = std::chrono::steady_clock::now();
    // Twelve filters form groups of ten and two. Neither fits, hence overflow_groups=2 in the
    // warning.
    auto twelve = kind_filters(12);
    const std::string relay = kRelay;
    auto cut = co_await m->sync_live(relay, twelve);
    CO_ASSERT_TRUE_MSG(cut, cut.error().display());
    // Leaving every group out still counts as success, with an empty list. A caller learns of the
    // gap from the byte_limited_catchup entry, not from an error.
    EXPECT_TRUE(cut->empty());
    CO_ASSERT_TRUE(m->byte_limited_catchup.contains(kRelay));
    EXPECT_GE(m->byte_limited_catchup[kRelay], before + byte_limited_catchup_interval());
    EXPECT_EQ(logs.matching(std::string("WARN Persistent coverage bounded by remote subscription-state limit; overflow "
                                        "will use paced catch-up relay=") +
                            kRelay + " remote_limit=1000 overflow_groups=2")
                  .size(),
              1u);
    // The connection must not remember groups that were never subscribed, or it would report
    // coverage it does not have.
    EXPECT_TRUE(conn.live_filter_groups().empty());
  });
}

// Follows one capacity failure from sync_live through the two session steps that react to it, and
// then shows a different failure for contrast.
TEST(LiveCoverage, TooFewSlotsFailAsCapacityBeforeAnyRequestAndStopTheSessionSteps) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    testing::LogCapture logs;
    auto m = manager();
    auto conn = connection_rig::offline(ex);
    conn.reset_subscription_budget(2);  // nothing usable once two are reserved
    m->connections.emplace(kRelay, conn);
    // Counts runs of the replaced history step; the closure shares the counter, so the test can
    // read it after the manager has used the slot.
    auto histories = std::make_shared<int>(0);
    m->steps.sync_generic_history = [histories](SyncManager&, std::string,
                                                std::optional<std::uint64_t>) -> asio::awaitable<void> {
      ++*histories;
      co_return;
    };

    std::vector<pn::Filter> filters;
    // A single filter makes a single group, which is the 1 in "needs 1 of 0 usable slots".
    filters.push_back(build_announcement_filter(std::nullopt));
    const std::string relay = kRelay;
    auto failed = co_await m->sync_live(relay, std::move(filters));
    CO_ASSERT_FALSE(failed);
    const std::string text = failed.error().display();
    EXPECT_EQ(text, std::string("Minimum-churn live extension needs 1 of 0 usable slots for ") + kRelay);
    // The kind of failure is recognised from the error text, so rewording the message in sync_live
    // also changes what the session steps do. The two negative checks show that sharing the words
    // "Minimum-churn" is not enough and that the phrase has to stand at the start of the text.
    EXPECT_TRUE(is_live_capacity_failure(text));
    EXPECT_FALSE(is_live_capacity_failure("Minimum-churn CLOSE failed; prior tail restored: x"));
    EXPECT_FALSE(is_live_capacity_failure("warning: Minimum-churn live extension needs"));
    // Logged as an error here, while a missing connection is logged at debug level only.
    EXPECT_EQ(logs.matching(std::string("ERROR Failed to create complete live subscription set relay=") + kRelay +
                            " error=" + text)
                  .size(),
              1u);

    // The fresh start's live announcement filter failed: no history after it.
    CO_ASSERT_TRUE(m->steps.start_announcement_sync);
    co_await m->steps.start_announcement_sync(*m, relay);
    EXPECT_EQ(*histories, 0);
    // A quick reconnect's complete set did not fit: reported as such.
    CO_ASSERT_TRUE(m->steps.resume_live_coverage);
    // The result answers one narrow question, whether the live budget was the obstacle: false
    // means that the set did not fit.
    const bool fitted = co_await m->steps.resume_live_coverage(*m, relay, 30);
    EXPECT_FALSE(fitted);
    // Any other failure is not a budget verdict.
    m->connections.clear();
    // With no connection left, sync_live fails with a text that is no capacity failure, so the
    // step answers true. True therefore does not prove that coverage exists.
    const bool other = co_await m->steps.resume_live_coverage(*m, relay, 30);
    EXPECT_TRUE(other);
  });
}

}  // namespace
}  // namespace vesk::sync
