// The request-expiry pass and the start-up reconciliation of stored
// requests: served and gating windows, the disrespector rule, concurrent
// changes, deadline overflow, orphan metadata, migration of requests that
// have no lifecycle, re-classification and the main store brought in line.
#include <gtest/gtest.h>

#include <limits>

#include "src/nostr/lifecycle/deletion/retention.hpp"
#include "tests/src/nostr/lifecycle/deletion/deletion_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace pn = platform::nostr;
using vesk::nostr::lifecycle::RequestClassification;
using vesk::nostr::lifecycle::RequestLifecycleRecord;
using vesk::nostr::lifecycle::Tombstones;
using vesk::nostr::lifecycle::deletion::RequestCleanupReport;
using vesk::nostr::lifecycle::deletion::RequestLifecycleStartupReport;
using vesk::nostr::lifecycle::deletion::unix_now;
using vesk::testing::FaultyStore;

// The largest 64-bit time serves two ends here: as a "now" that has reached whatever deadline
// still fits, and as a base for last uses so close to the top that adding a window would wrap.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Runs the service against a store whose queries can be made to fail, with times chosen by the
// test so that window edges are hit to the second. Requests enter through record(), which writes
// the payload, lifecycle and main-store copy directly instead of going through deletion handling,
// so a test can set up any mix of the two stores.
class RequestExpiryTest : public vesk::testing::DeletionFixture {
 protected:
  // The windows and the tombstone store are in place before the base SetUp runs. A test that
  // changes config later calls rebuild() before it uses the service again.
  void SetUp() override {
    // Small windows: unused served 100 + gating 50, used served 200 + gating 30.
    config.deletion_request_retention_unused_served_secs = 100;
    // Gating time is added to served time: an unused request expires at first_seen + 150, a used
    // one at last_used + 230.
    config.deletion_request_retention_unused_unserved_gating_additional_secs = 50;
    config.deletion_request_retention_used_served_after_last_used_secs = 200;
    config.deletion_request_retention_used_unserved_gating_additional_secs = 30;
    tombstones = std::make_shared<Tombstones>(tombstone_db);
    DeletionFixture::SetUp();
  }

  // The target is signed but never stored, so the request names nothing the relay holds. The tag
  // has to differ between requests of one author and kind, because the times are fixed and equal
  // content would give the same event id. For kind 62 the tag is the relay value itself.
  Event request(const Keys& author, std::string tag = "x", pn::Kind kind = 5) {
    const auto target = sign(author, 1, {{"t", tag}}, 10);
    if (kind == 62) return sign(author, 62, {{"relay", tag}}, 20);
    return sign(author, kind, {{"e", target.id.hex()}}, 20);
  }
  // A stored request with its lifecycle; in the main store unless told.
  void record(const Event& req, std::uint64_t first_seen, std::optional<std::uint64_t> used = {},
              bool in_main = true, RequestClassification c = RequestClassification::LocallyActionable) {
    {
      // The guard lives only to the end of this block, so the lifecycle lock is released before
      // mark_request_used and put run.
      auto guard = rt.block_on(tombstones->lock_lifecycle());
      auto made = rt.block_on(tombstones->record_request_locked(req, first_seen, c));
      // A failed ASSERT returns from this helper only; the test that called it carries on.
      ASSERT_TRUE(made) << made.error().display();
    }
    if (used) {
      auto marked = rt.block_on(tombstones->mark_request_used(req.id, *used));
      ASSERT_TRUE(marked && marked->has_value());
    }
    if (in_main) put(req);
  }
  // A lookup that fails is reported as a test failure and then reads as "no lifecycle". EXPECT is
  // used because ASSERT cannot return from a function with a result; the error text is evaluated
  // only on failure.
  std::optional<RequestLifecycleRecord> lifecycle(const Event& req) {
    auto found = rt.block_on(tombstones->lifecycle_for_request_result(req.id));
    EXPECT_TRUE(found) << found.error().display();
    return found ? *found : std::nullopt;
  }
  // A failed lookup also answers false, so the store must be answering queries when this is asked.
  bool in_tombstones(const Event& req) {
    auto found = rt.block_on(tombstones->request_payload(req.id));
    return found && found->has_value();
  }
  // For passes that are expected to succeed: a failure is recorded and an empty report returned. A
  // test that wants the pass to fail calls the service directly.
  RequestCleanupReport cleanup(std::uint64_t now) {
    auto report = rt.block_on(service->cleanup_expired_requests(now));
    EXPECT_TRUE(report) << report.error().display();
    return report.value_or(RequestCleanupReport{});
  }

  // Kept under its concrete type so that a test can switch on query failures, or delete a payload
  // behind the back of Tombstones.
  std::shared_ptr<FaultyStore> tombstone_db =
      std::make_shared<FaultyStore>(vesk::nostr::lifecycle::in_memory_database());
};

TEST_F(RequestExpiryTest, EachRequestLeavesTheMainStoreThenTheTombstoneStoreAsItsWindowsRunOut) {
  const std::uint64_t now = 10'000;
  struct Case {
    const char* name;
    std::uint64_t first_seen;
    std::optional<std::uint64_t> used;
    bool in_main;
    bool main_after, tombstone_after;
  };
  // With now at 10000, first seen 9900 gives a served deadline of 10000, and a deadline equal to
  // now has already passed; 9901 gives 10001 and is still served. Last used 9850 is served until
  // 10050 although first seen 1 alone would have expired at 151. Last used 9800 stops being served
  // at 10000 but gates until 10030.
  const std::vector<Case> cases{
      {"unused, served deadline is now", now - 100, {}, true, false, true},
      {"unused, one second before its deadline", now - 99, {}, true, true, true},
      {"used long after first seen: measured from its last use", 1, now - 150, true, true, true},
      {"used, served window over, still gating", 1, now - 200, true, false, true},
      {"unused, expiry deadline is now", now - 150, {}, true, false, false},
      {"used, expired", 1, now - 230, true, false, false},
      {"between deadlines, already out of the main store", now - 120, {}, false, false, true},
  };
  std::vector<Event> requests;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    requests.push_back(request(alice, "case" + std::to_string(i)));
    record(requests.back(), cases[i].first_seen, cases[i].used, cases[i].in_main);
  }

  const auto report = cleanup(now);
  // Seven examined; four main-store copies go (both rows whose served deadline is now or past but
  // still gate, and both expired rows); two expired payloads go, each with one metadata event. The
  // last row has no main copy left, so it adds nothing.
  EXPECT_EQ(report, (RequestCleanupReport{7, 4, 2, 2, 0, 0, 0}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(stored(requests[i]), cases[i].main_after) << cases[i].name;
    EXPECT_EQ(in_tombstones(requests[i]), cases[i].tombstone_after) << cases[i].name;
    EXPECT_EQ(lifecycle(requests[i]).has_value(), cases[i].tombstone_after) << cases[i].name;
  }
  // A second pass finds nothing more to do.
  EXPECT_EQ(cleanup(now), (RequestCleanupReport{5, 0, 0, 0, 0, 0, 0}));
}

TEST_F(RequestExpiryTest, DisrespectorModeKeepsUsedRequestsThatTargetThisRelayForEver) {
  config.deletion_request_disrespector = true;
  rebuild();
  const auto used_here = request(alice, "used");
  const auto unused_here = request(alice, "unused");
  const auto used_elsewhere = request(alice, "wss://elsewhere.example", 62);
  const auto used_everywhere = request(bob, "ALL_RELAYS", 62);
  record(used_here, 1, 2, true, RequestClassification::Disrespector);
  record(unused_here, 1, {}, true, RequestClassification::Disrespector);
  record(used_elsewhere, 1, 2, true, RequestClassification::NonTargetingNip62);
  record(used_everywhere, 1, 2, true, RequestClassification::Disrespector);

  // This now is far past every window, yet nothing overflows because the times recorded are 1 and
  // 2. The unused request and the one aimed at another relay expire normally; the two used
  // requests that target this relay are counted as kept instead. Being used or being classified
  // Disrespector is not enough alone.
  EXPECT_EQ(cleanup(kMax / 2), (RequestCleanupReport{4, 2, 2, 2, 2, 0, 0}));
  EXPECT_TRUE(stored(used_here));
  EXPECT_TRUE(stored(used_everywhere));
  EXPECT_FALSE(in_tombstones(unused_here));
  EXPECT_FALSE(in_tombstones(used_elsewhere));
}

TEST_F(RequestExpiryTest, ARecordChangedSinceListingIsSkippedAndLeftAlone) {
  const auto req = request(alice);
  record(req, 1);
  auto listed = lifecycle(req);
  ASSERT_TRUE(listed);
  // Marked used by the gate after the pass listed it.
  ASSERT_TRUE(rt.block_on(tombstones->mark_request_used(req.id, 9'000)));
  RequestCleanupReport report;
  // The listed copy still says unused, with expiry at 151. The fresh record expires at 9230, which
  // is also past, so the skip comes from the mismatch with the listing and not from a longer
  // window.
  auto done = rt.block_on(service->cleanup_one_request(*listed, 1'000'000, report));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(report.skipped, 1u);
  EXPECT_TRUE(stored(req));
  EXPECT_TRUE(in_tombstones(req));

  // Gone between listing and locking: skipped too.
  ASSERT_TRUE(rt.block_on(tombstones->permanently_delete_request_locked(req.id)));
  done = rt.block_on(service->cleanup_one_request(*listed, 1'000'000, report));
  ASSERT_TRUE(done);
  EXPECT_EQ(report.skipped, 2u);
}

TEST_F(RequestExpiryTest, DeadlineOverflowIsAnErrorOfThatRecordOnly) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> used;
    std::uint64_t now;
    std::uint64_t gating;  // the used class's gating window
    const char* error;
  };
  // The used windows are 200 and 30. From kMax - 100 the served deadline already wraps. From kMax
  // - 220 it fits at kMax - 20, but adding 230 wraps. In the last row 200 + (kMax - 100) wraps
  // before any time is added to it.
  const std::vector<Case> cases{
      {"served deadline", kMax - 100, kMax, 30, "deletion-request served retention deadline overflow"},
      {"expiry deadline", kMax - 220, kMax, 30, "deletion-request retention deadline overflow"},
      {"windows added", kMax - 220, kMax, kMax - 100, "deletion-request retention duration overflow"},
  };
  for (const auto& c : cases) {
    config.deletion_request_retention_used_unserved_gating_additional_secs = c.gating;
    rebuild();
    // The case name makes each request distinct, so all three records stay in the store for the
    // full pass below.
    const auto req = request(alice, c.name);
    record(req, 1, c.used);
    auto listed = lifecycle(req);
    ASSERT_TRUE(listed) << c.name;
    RequestCleanupReport report;
    auto done = rt.block_on(service->cleanup_one_request(*listed, c.now, report));
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().display(), c.error) << c.name;
    EXPECT_TRUE(in_tombstones(req)) << c.name;
  }

  // In a pass the failing record is counted and the others still expire.
  config.deletion_request_retention_used_unserved_gating_additional_secs = 30;
  rebuild();
  const auto fine = request(bob, "fine");
  record(fine, 1);
  vesk::testing::LogCapture logs;
  const auto report = cleanup(kMax);
  EXPECT_EQ(report.examined, 4u);
  // With gating back at 30 the third record fails as well, now on its deadline: kMax - 220 + 230
  // wraps. Bob's request, first seen at 1 and unused, expires at 151 and is removed in the same
  // pass.
  EXPECT_EQ(report.failures, 3u);
  EXPECT_FALSE(in_tombstones(fine));
  EXPECT_EQ(logs.count("Deletion-request cleanup failed for record request_id="), 3u);
}

TEST_F(RequestExpiryTest, OrphanMetadataGoesEvenWhenNoRequestExpired) {
  const auto req = request(alice);
  record(req, unix_now());
  const auto orphan = request(bob);
  record(orphan, unix_now());
  pn::Filter payload;
  payload.add_id(orphan.id);
  // Deletes only the payload, by event id; the lifecycle metadata that refers to it is a separate
  // event and stays behind.
  ASSERT_TRUE(rt.block_on(tombstone_db->delete_events(std::move(payload))));

  // Only the request that still has a payload is examined. The single metadata deletion is the
  // orphan's, since both requests were first seen just now and no window has run out.
  EXPECT_EQ(cleanup(unix_now()), (RequestCleanupReport{1, 0, 0, 1, 0, 0, 0}));
  EXPECT_TRUE(in_tombstones(req));
  auto left = rt.block_on(tombstones->metadata_events_for_request_result(orphan.id));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());

  // A listing that fails fails the pass and changes nothing.
  tombstone_db->fail_queries = true;
  // At this time the remaining request would be past its expiry, so finding it afterwards shows
  // that the failed pass removed nothing.
  auto failed = rt.block_on(service->cleanup_expired_requests(kMax));
  EXPECT_FALSE(failed);
  // Queries must work again before the check, as in_tombstones would otherwise answer false for a
  // request that is there.
  tombstone_db->fail_queries = false;
  EXPECT_TRUE(in_tombstones(req));
}

TEST_F(RequestExpiryTest, StartupGivesEveryRequestALifecycleAndPutsItWhereItsWindowSays) {
  const std::uint64_t now = unix_now();
  // Only in the main store: migrated, first seen now, served, stays.
  const auto main_only = request(alice, "main-only");
  put(main_only);
  // Served but missing from the main store: written back.
  const auto served_missing = request(alice, "served");
  record(served_missing, now - 10, {}, false);
  // Served window over, still in the main store: taken out, kept gating.
  const auto unserved = request(alice, "unserved");
  record(unserved, now - 120);
  // Recorded under another classification than the settings give now.
  const auto misclassified = request(bob, "reclassify");
  record(misclassified, now - 10, {}, true, RequestClassification::Disrespector);
  // A request to vanish elsewhere stays "non-targeting-nip62".
  const auto elsewhere = request(bob, "wss://elsewhere.example", 62);
  record(elsewhere, now - 10, {}, true, RequestClassification::NonTargetingNip62);

  vesk::testing::LogCapture logs;
  auto report = rt.block_on(service->run_request_lifecycle_startup_reconciliation());
  ASSERT_TRUE(report) << report.error().display();
  // Both stores hold four payloads, three of them shared, which makes five unique requests. One
  // lacks a lifecycle and is migrated, four have one; one is reclassified, one written back to the
  // main store and one taken out of it.
  EXPECT_EQ(*report, (RequestLifecycleStartupReport{4, 4, 5, 1, 4, 1, 0, 1, 1, 0}));
  auto migrated = lifecycle(main_only);
  ASSERT_TRUE(migrated);
  // The service reads its own clock, so the migrated time is bounded by readings taken before and
  // after the run.
  EXPECT_GE(migrated->first_seen_at, now);
  EXPECT_LE(migrated->first_seen_at, unix_now());
  EXPECT_FALSE(migrated->last_used_at);
  EXPECT_TRUE(in_tombstones(main_only));
  EXPECT_TRUE(stored(main_only));
  EXPECT_TRUE(stored(served_missing));
  EXPECT_FALSE(stored(unserved));
  EXPECT_TRUE(in_tombstones(unserved));
  EXPECT_EQ(lifecycle(misclassified)->classification, RequestClassification::LocallyActionable);
  EXPECT_EQ(lifecycle(elsewhere)->classification, RequestClassification::NonTargetingNip62);
  EXPECT_EQ(logs.count("Batch-migrating historical deletion-request lifecycles requests=1 existing_lifecycles=4"), 1u);
  EXPECT_EQ(logs.count("Deletion-request startup lifecycle reconciliation completed main_payloads_scanned=4 "
                       "tombstone_payloads_scanned=4 unique_requests=5 migrated=1 existing_metadata=4 reclassified=1 "
                       "disrespector_newly_used=0 promoted=1 removed=1 failures=0"),
            1u);

  // A second start finds everything in line.
  report = rt.block_on(service->run_request_lifecycle_startup_reconciliation());
  ASSERT_TRUE(report);
  // The main store is again at four, one in and one out, while the tombstone store has gained the
  // migrated payload and holds five. Every corrective count is zero, which makes the
  // reconciliation repeatable.
  EXPECT_EQ(*report, (RequestLifecycleStartupReport{4, 5, 5, 0, 5, 0, 0, 0, 0, 0}));
}

TEST_F(RequestExpiryTest, StartupInDisrespectorModeMarksUsedWhatStillHasItsTarget) {
  config.deletion_request_disrespector = true;
  rebuild();
  const std::uint64_t now = unix_now();
  const auto target = sign(alice, 1, {{"t", "kept"}}, 10);
  put(target);
  // Its served window is over, but what it names is still here: used now,
  // and so served again.
  const auto covering = sign(alice, 5, {{"e", target.id.hex()}}, 20);
  record(covering, now - 1000, {}, false);
  const auto idle = request(alice, "nothing-left");
  record(idle, now - 1000);
  // A request to vanish for this relay whose author still has an event here.
  const auto vanish = sign(alice, 62, {{"relay", "ALL_RELAYS"}}, 30);
  record(vanish, now - 1000, {}, false);

  auto report = rt.block_on(service->run_request_lifecycle_startup_reconciliation());
  ASSERT_TRUE(report) << report.error().display();
  // All three were recorded as LocallyActionable, the default of record(), while this mode
  // classifies them as Disrespector.
  EXPECT_EQ(report->reclassified, 3u);
  EXPECT_EQ(report->disrespector_newly_used, 2u);
  EXPECT_EQ(report->promoted, 2u);
  EXPECT_EQ(report->removed, 1u);
  EXPECT_TRUE(stored(covering));
  EXPECT_TRUE(stored(vanish));
  EXPECT_FALSE(stored(idle));
  auto used = lifecycle(covering);
  ASSERT_TRUE(used && used->last_used_at);
  EXPECT_GE(*used->last_used_at, now);
  EXPECT_EQ(used->classification, RequestClassification::Disrespector);
  // Its 150 seconds are long over, yet the lifecycle is still there: reconciliation takes an
  // unserved request out of the main store but leaves the expired record in place.
  EXPECT_FALSE(lifecycle(idle)->last_used_at);
}

TEST_F(RequestExpiryTest, StartupMigratesManyRequestsAndStopsAtTheFirstError) {
  std::vector<Event> many;
  for (int i = 0; i < 1025; ++i) {
    // Sixty-three zeros and one digit make a well-formed 64-character id, so only ten different
    // targets occur. The "t" tag is what gives each request its own event id.
    many.push_back(sign(alice, 5, {{"e", std::string(63, '0') + std::to_string(i % 10)}, {"t", std::to_string(i)}}, 20));
    put(many.back());
  }
  auto report = rt.block_on(service->run_request_lifecycle_startup_reconciliation());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->migrated, 1025u);
  EXPECT_EQ(report->unique_requests, 1025u);
  EXPECT_TRUE(lifecycle(many.front()));
  EXPECT_TRUE(lifecycle(many.back()));

  // Now the main store fails, not the tombstone store. The error carries the step that failed in
  // front of the store's own text, and the later start-up steps must not run after it.
  store->fail_queries = true;
  vesk::testing::LogCapture logs;
  auto failed = rt.block_on(service->run_startup_reconciliation());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Failed to list main database deletion-request payloads: disk gone");
  // No listing pass ran.
  EXPECT_EQ(logs.count("Blacklist startup parity"), 0u);
  EXPECT_EQ(logs.count("Deletion-request startup lifecycle reconciliation completed"), 0u);
}

}  // namespace
