// The tombstone store: recording requests, moving their lifecycle on, the
// winner among several metadata events, and cleaning up.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/task_group.hpp"
#include "src/nostr/lifecycle/tombstones.hpp"
#include "tests/src/nostr/lifecycle/lifecycle_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace pn = platform::nostr;
using vesk::nostr::lifecycle::PermanentDeletion;
using vesk::nostr::lifecycle::RequestClassification;
using vesk::nostr::lifecycle::RequestLifecycleRecord;
using vesk::nostr::lifecycle::Tombstones;
using vesk::testing::Backend;
using vesk::testing::LogCapture;
constexpr auto LA = RequestClassification::LocallyActionable;
constexpr auto NT = RequestClassification::NonTargetingNip62;
constexpr auto DR = RequestClassification::Disrespector;

// Adds a Tombstones over the fixture's store and short forms of its calls. Writes made through
// `store` bypass the tombstone logic, which is how the tests plant metadata it would not write
// itself.
class TombstonesTest : public vesk::testing::LifecycleStoreTest {
 protected:
  void SetUp() override {
    LifecycleStoreTest::SetUp();
    tombstones.emplace(store);
  }
  // The event id follows from key, kind, tags, time and content, so two calls with the same
  // arguments give the same request. Tests that need several vary kind or time.
  pn::Event request(pn::Kind kind = 5, pn::Timestamp at = 1000) {
    return sign(user, kind, {{"e", pn::EventId().hex()}}, at);
  }
  // The guard lasts for this one call. Lifecycle steps that take their own turn can therefore
  // follow it directly.
  platform::Result<RequestLifecycleRecord> record(const pn::Event& r, std::uint64_t first_seen,
                                                  RequestClassification c = LA) {
    auto guard = rt.block_on(tombstones->lock_lifecycle());
    return rt.block_on(tombstones->record_request_locked(r, first_seen, c));
  }
  // Tells two kinds of nothing apart: a failed read fails the test, while an empty optional means
  // that the request has no record.
  std::optional<RequestLifecycleRecord> lifecycle(const pn::EventId& id) {
    auto r = rt.block_on(tombstones->lifecycle_for_request_result(id));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : std::nullopt;
  }
  // Dereferences the result unchecked, so it may be used just where queries are expected to work.
  std::vector<pn::Event> metadata(const pn::EventId& id) {
    return *rt.block_on(tombstones->metadata_events_for_request_result(id));
  }

  pn::Keys user = pn::Keys::generate();
  std::optional<Tombstones> tombstones;
};

// One step of a lifecycle sequence.
struct Record { std::uint64_t first_seen; RequestClassification c = LA; };
struct MarkUsed { std::uint64_t at; };
struct Reclassify { RequestClassification c; };
struct Delete { PermanentDeletion removed; };
using Step = std::variant<Record, MarkUsed, Reclassify, Delete>;

struct Sequence {
  std::string name;
  std::vector<Step> steps;
  // The record afterwards (none: no record), and how many metadata events
  // the request then has.
  std::optional<std::tuple<std::uint64_t, std::optional<std::uint64_t>, RequestClassification>> record;
  // Stays at 1 however many steps wrote: a new metadata event replaces the one before.
  std::size_t metadata;
  // The last step wrote nothing: the winning metadata event is the one
  // before it.
  bool last_step_writes_nothing = false;
};

// Runs each list of steps on a fresh request, remembers the metadata id each step reports, and
// compares the end state with what the store returns.
TEST_P(TombstonesTest, LifecycleSequencesEndInTheirRecordWithOneMetadataEvent) {
  // For "used then reclassified keeps the use", the record goes from (100, none, LA) to (100, 200,
  // LA) to (100, 200, DR): each step changes one field and carries the others over. In "use only
  // moves forward", 150 is below 200, so the third step changes nothing and returns the record it
  // found.
  const std::vector<Sequence> cases = {
      {"recorded", {Record{100}}, {{100, std::nullopt, LA}}, 1},
      {"recorded twice keeps the first", {Record{100, LA}, Record{50, DR}}, {{100, std::nullopt, LA}}, 1, true},
      {"used", {Record{100}, MarkUsed{200}}, {{100, 200, LA}}, 1},
      {"use only moves forward", {Record{100}, MarkUsed{200}, MarkUsed{150}}, {{100, 200, LA}}, 1, true},
      {"same use twice writes once", {Record{100}, MarkUsed{200}, MarkUsed{200}}, {{100, 200, LA}}, 1, true},
      {"later use", {Record{100}, MarkUsed{200}, MarkUsed{300}}, {{100, 300, LA}}, 1},
      {"reclassified", {Record{100}, Reclassify{NT}}, {{100, std::nullopt, NT}}, 1},
      {"same class writes nothing", {Record{100, DR}, Reclassify{DR}}, {{100, std::nullopt, DR}}, 1, true},
      {"used then reclassified keeps the use", {Record{100}, MarkUsed{200}, Reclassify{DR}}, {{100, 200, DR}}, 1},
      {"reclassified then used keeps the class", {Record{100}, Reclassify{NT}, MarkUsed{200}}, {{100, 200, NT}}, 1},
      {"deleted", {Record{100}, MarkUsed{200}, Delete{{1, 1}}}, std::nullopt, 0},
      {"unknown request", {MarkUsed{200}, Reclassify{NT}, Delete{{0, 0}}}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so each request gets its own time, 1000 plus the case's index,
    // and with it its own id.
    auto r = request(5, 1000 + (&c - cases.data()));
    std::optional<pn::EventId> before, last;
    for (const auto& step : c.steps) {
      // Shifted before each step, so that after the loop `before` holds the id reported by the
      // last step but one.
      before = last;
      if (auto* s = std::get_if<Record>(&step)) {
        auto recorded = record(r, s->first_seen, s->c);
        ASSERT_TRUE(recorded.has_value()) << recorded.error().display();
        last = recorded->metadata_id;
      } else if (auto* s = std::get_if<MarkUsed>(&step)) {
        auto marked = rt.block_on(tombstones->mark_request_used(r.id, s->at));
        ASSERT_TRUE(marked.has_value()) << marked.error().display();
        // For an unknown request the call succeeds with an empty optional; that is not an error.
        last = *marked ? std::optional((*marked)->metadata_id) : std::nullopt;
      } else if (auto* s = std::get_if<Reclassify>(&step)) {
        auto changed = rt.block_on(tombstones->reclassify_request(r.id, s->c));
        ASSERT_TRUE(changed.has_value()) << changed.error().display();
        last = *changed ? std::optional((*changed)->metadata_id) : std::nullopt;
      } else {
        // The _locked call needs the caller's guard, whereas the two calls above are made without
        // one.
        auto guard = rt.block_on(tombstones->lock_lifecycle());
        auto removed = rt.block_on(tombstones->permanently_delete_request_locked(r.id));
        ASSERT_TRUE(removed.has_value()) << removed.error().display();
        EXPECT_EQ(*removed, std::get<Delete>(step).removed);
        last.reset();
      }
    }
    auto now = lifecycle(r.id);
    ASSERT_EQ(now.has_value(), c.record.has_value());
    EXPECT_EQ(metadata(r.id).size(), c.metadata);
    if (!now) {
      // No record also means no payload, whether it was deleted or was never there.
      EXPECT_FALSE(stored(r.id));
      continue;
    }
    auto [first_seen, last_used, classification] = *c.record;
    EXPECT_EQ(now->first_seen_at, first_seen);
    EXPECT_EQ(now->last_used_at, last_used);
    EXPECT_EQ(now->classification, classification);
    EXPECT_EQ(now->request, r);
    // The id a step reports must be that of the metadata event the store now reads as the winner.
    EXPECT_EQ(now->metadata_id, last);
    if (c.last_step_writes_nothing) {
      // An unchanged id shows that nothing was written, since a new event with another time or
      // other tags would have another id.
      EXPECT_EQ(last, before);
    }
    // The one metadata event left, with its tags in their fixed order.
    auto events = metadata(r.id);
    ASSERT_EQ(events.size(), 1u);
    const auto& m = events[0];
    EXPECT_EQ(m.kind, 9907);
    // Metadata is signed with the tombstone store's own key, not by the author of the request.
    EXPECT_EQ(m.pubkey, tombstones->metadata_author());
    EXPECT_TRUE(m.verify());
    pn::Tags tags{{"e", r.id.hex()},
                  {"tombstone-first-seen-at", std::to_string(first_seen)},
                  {"tombstone-request-classification", std::string(to_string(classification))}};
    // The last use is an extra tag at the end, left out when there was none. The comparison of the
    // tag lists depends on this order.
    if (last_used) tags.push_back({"tombstone-last-used-at", std::to_string(*last_used)});
    EXPECT_EQ(m.tags, tags);
  }
}

TEST_P(TombstonesTest, RefusesOtherKindsAndRollsBackOnlyAPayloadItSavedItself) {
  // Kind 1 is turned away before the payload is saved, so nothing has to be undone.
  auto note = sign(user, 1, {});
  auto wrong = record(note, 100);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "Tombstone lifecycle accepts only kind-5 or kind-62 requests");
  EXPECT_FALSE(stored(note.id));

  // Saves of the request itself still work and just the metadata fails, which leads into the
  // rollback after a half-done recording.
  store->fail_save_when = [](const pn::Event& e) { return e.kind == 9907; };
  auto fresh = request(5, 2000);
  auto failed = record(fresh, 100);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Failed to record lifecycle metadata for " + fresh.id.hex() + ": disk full");
  // This call had saved the payload, so it removes it again. Left in place it would be a request
  // without a record.
  EXPECT_FALSE(stored(fresh.id));

  // Stored before (say, by the relay itself): the failed recording leaves it.
  auto earlier = request(62, 3000);
  put(earlier);
  // The same failure, but the payload was there before the call, so taking it away would lose
  // somebody else's event.
  EXPECT_FALSE(record(earlier, 100).has_value());
  EXPECT_TRUE(stored(earlier.id));
  store->fail_save_when = nullptr;
  auto retried = record(earlier, 100);
  ASSERT_TRUE(retried.has_value());
  // The retry finds the payload in place and adds the missing metadata.
  EXPECT_EQ(metadata(earlier.id).size(), 1u);
}

// Works on lists of events built by hand, so it can show metadata that the store's own writes
// would not leave side by side.
TEST_P(TombstonesTest, TheWinnerAmongSeveralMetadataEvents) {
  auto r = request();
  // Not the tombstone store's key. Records signed by another key must be readable, because the
  // author changes from run to run.
  auto keys = pn::Keys::generate();
  auto meta = [&](pn::Tags extra, pn::Timestamp at) {
    pn::Tags tags{{"e", r.id.hex()}};
    for (auto& t : extra) tags.push_back(std::move(t));
    return sign(keys, 9907, std::move(tags), at);
  };
  // Takes the numbers as strings so that a case can spell unreadable ones.
  auto valid = [&](std::string first_seen, std::string cls, std::optional<std::string> last_used, pn::Timestamp at) {
    pn::Tags tags{{"tombstone-first-seen-at", first_seen}, {"tombstone-request-classification", cls}};
    if (last_used) tags.push_back({"tombstone-last-used-at", *last_used});
    return meta(std::move(tags), at);
  };
  struct Case {
    std::string name;
    std::vector<pn::Event> events;
    // first-seen, last-used, classification, index of the winning event;
    // none: no record.
    std::optional<std::tuple<std::uint64_t, std::optional<std::uint64_t>, RequestClassification, std::size_t>> want;
    std::size_t malformed_warnings = 0;
  };
  // `a` has a use and `b` has none, so `a` wins although `b` is newer (9 against 5). The earliest
  // first sight is taken over all readable events: min(10, 5) is 5, giving {5, 200, DR} with `a`
  // as the winner.
  auto a = valid("10", "disrespector", "200", 5);
  auto b = valid("5", "locally-actionable", std::nullopt, 9);
  auto older = valid("7", "non-targeting-nip62", "300", 1);
  auto newer = valid("7", "disrespector", "300", 2);
  auto twin1 = valid("7", "disrespector", "300", 3);
  auto twin2 = valid("7", "non-targeting-nip62", "300", 3);
  // The ids depend on the random key, so which twin has the smaller one is found out at run time,
  // and the expected class follows from it.
  const std::size_t smaller_twin = twin1.id < twin2.id ? 0 : 1;
  // An unreadable first sight or classification discards the whole event with one warning, while
  // an unreadable last use just counts as none. The too large number is 2^64, one more than a
  // 64-bit value can hold. Classifications are matched with their case.
  const std::vector<Case> cases = {
      {"a use wins; the earliest first sight counts", {a, b}, {{5, 200, DR, 0}}},
      {"same use and first sight: the newer event", {older, newer}, {{7, 300, DR, 1}}},
      {"same time too: the smaller id", {twin1, twin2}, {{7, 300, smaller_twin ? NT : DR, smaller_twin}}},
      {"a plus sign is fine", {valid("+42", "locally-actionable", "+43", 1)}, {{42, 43, LA, 0}}},
      {"unreadable last use means none", {valid("8", "disrespector", "abc", 1)}, {{8, std::nullopt, DR, 0}}},
      {"unreadable first sight is malformed", {valid("abc", "disrespector", "9", 1), b}, {{5, std::nullopt, LA, 1}}, 1},
      {"empty, negative and too large first sights",
       {valid("", "disrespector", std::nullopt, 1), valid("-1", "disrespector", std::nullopt, 2),
        valid("18446744073709551616", "disrespector", std::nullopt, 3)},
       std::nullopt, 3},
      {"unknown classification", {valid("1", "Locally-Actionable", std::nullopt, 1)}, std::nullopt, 1},
      {"another request's metadata", {sign(keys, 9907, {{"e", pn::EventId().hex()}, {"tombstone-first-seen-at", "1"},
                                                        {"tombstone-request-classification", "disrespector"}})},
       std::nullopt, 1},
      {"a short e tag is passed over",
       {sign(keys, 9907, {{"e"}, {"e", r.id.hex()}, {"tombstone-first-seen-at", "3"},
                          {"tombstone-request-classification", "disrespector"}})},
       {{3, std::nullopt, DR, 0}}},
      {"no metadata", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so warnings do not add up across cases.
    LogCapture log;
    // A static function over the given list: neither the store nor its backend has a part in the
    // result.
    auto got = Tombstones::lifecycle_record_from_metadata(r, c.events);
    EXPECT_EQ(log.count("Ignoring malformed tombstone lifecycle metadata"), c.malformed_warnings);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    auto [first_seen, last_used, cls, winner] = *c.want;
    EXPECT_EQ(got->first_seen_at, first_seen);
    EXPECT_EQ(got->last_used_at, last_used);
    EXPECT_EQ(got->classification, cls);
    // The winner gives metadata_id, last use and classification; the first sight may come from
    // another event, as in the first case.
    EXPECT_EQ(got->metadata_id, c.events[winner].id);
  }

  LogCapture log;
  // A payload of the wrong kind has no record whatever the metadata says, and it gets a warning of
  // its own.
  EXPECT_FALSE(Tombstones::lifecycle_record_from_metadata(sign(user, 1, {}), {b}));
  EXPECT_EQ(log.count("Tombstone lifecycle payload has invalid kind"), 1u);
}

TEST_P(TombstonesTest, AReplacementIsNewerThanMetadataFromTheFuture) {
  auto r = request();
  ASSERT_TRUE(record(r, 100).has_value());
  // The clock was set back after an earlier run wrote this one.
  const pn::Timestamp future = pn::now() + 100000;
  auto keys = pn::Keys::generate();
  // Put straight into the store, so the request now has two metadata events, one of them stamped
  // 100000 seconds ahead of the clock.
  put(*Tombstones::build_metadata_at(keys, r.id, 100, std::nullopt, LA, future));
  auto marked = rt.block_on(tombstones->mark_request_used(r.id, 500));
  ASSERT_TRUE(marked.has_value() && marked->has_value()) << (marked ? "" : marked.error().display());
  auto left = metadata(r.id);
  // The replacement removes both earlier events, not just the one that won.
  ASSERT_EQ(left.size(), 1u);
  // Stamped with the current time, the new event would be older than the one it replaces, so it
  // takes the newest time present plus one.
  EXPECT_EQ(left[0].created_at, future + 1);
  EXPECT_EQ((*marked)->last_used_at, 500u);

  // No time is newer than the largest one.
  auto stuck = request(62);
  ASSERT_TRUE(record(stuck, 100).has_value());
  // The largest time plus one does not fit the type. The change is refused with an error instead
  // of wrapping round to a small time.
  put(*Tombstones::build_metadata_at(keys, stuck.id, 100, std::nullopt, LA, std::numeric_limits<pn::Timestamp>::max()));
  auto overflow = rt.block_on(tombstones->reclassify_request(stuck.id, DR));
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), "lifecycle metadata timestamp overflow");
}

TEST_P(TombstonesTest, OrphanMetadataIsIgnoredThenRemoved) {
  auto keys = pn::Keys::generate();
  // Signed but not stored, so the metadata made from its id below has no payload.
  auto gone = request();
  auto orphan = *Tombstones::build_metadata_at(keys, gone.id, 1, std::nullopt, LA, 10);
  // Its `e` tag cannot be read as an id, so it cannot be tied to a request, present or absent.
  auto unreadable = sign(keys, 9907, {{"e", "not-hex"}, {"tombstone-first-seen-at", "1"}});
  auto kept = request(62);
  ASSERT_TRUE(record(kept, 1).has_value());
  put(orphan);
  put(unreadable);
  {
    LogCapture log;
    // An orphan reads as no record and not as an error; the warning with the request id and the
    // count is the one trace of it.
    EXPECT_FALSE(lifecycle(gone.id).has_value());
    EXPECT_EQ(log.matching("WARN Ignoring orphan tombstone lifecycle metadata without a request payload"),
              std::vector<std::string>{"WARN Ignoring orphan tombstone lifecycle metadata without a request payload "
                                       "request_id=" + gone.id.hex() + " metadata_count=1"});
  }
  auto removed = rt.block_on(tombstones->remove_orphan_metadata());
  ASSERT_TRUE(removed.has_value());
  // Just `orphan` counts: the metadata of `kept` has its payload.
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(stored(orphan.id));
  EXPECT_TRUE(stored(unreadable.id));  // names nothing readable: kept
  EXPECT_TRUE(lifecycle(kept.id).has_value());
  // A second pass finds nothing more, so the clean-up can be repeated.
  EXPECT_EQ(*rt.block_on(tombstones->remove_orphan_metadata()), 0u);
}

TEST_P(TombstonesTest, StartupMigrationRecordsEveryItemInOrder) {
  std::vector<std::pair<pn::Event, RequestClassification>> items;
  // Kind repeats every three items and class every two, so a result that slipped by one place
  // would not match its neighbour.
  for (int i = 0; i < 1100; ++i) items.emplace_back(request(i % 3 ? 5 : 62, 1000 + i), i % 2 ? LA : NT);
  auto migrated = rt.block_on(tombstones->record_requests_for_startup_migration(items, 77));
  ASSERT_TRUE(migrated.has_value()) << migrated.error().display();
  ASSERT_EQ(migrated->size(), items.size());
  // The answer is parallel to the input: result i belongs to item i, with the one first-seen time
  // given for the whole batch.
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ((*migrated)[i].request, items[i].first);
    EXPECT_EQ((*migrated)[i].classification, items[i].second);
    EXPECT_EQ((*migrated)[i].first_seen_at, 77u);
  }
  auto all = rt.block_on(tombstones->lifecycle_records_result());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), items.size());
  // Item 700 is kind 5 (700 % 3 is 1) and NT (700 % 2 is 0). Read back on its own, it must equal
  // the record the batch returned.
  EXPECT_EQ(lifecycle(items[700].first.id), (*migrated)[700]);

  // A wrong kind anywhere writes nothing at all.
  std::vector<std::pair<pn::Event, RequestClassification>> bad{{request(5, 5000), LA}, {sign(user, 1, {}), LA}};
  // The good request comes first and still is not stored, so the kinds of the whole list are
  // checked before the first save.
  auto refused = rt.block_on(tombstones->record_requests_for_startup_migration(bad, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Tombstone lifecycle accepts only kind-5 or kind-62 requests");
  EXPECT_FALSE(stored(bad[0].first.id));

  // The payload can be saved and the metadata cannot. The error then names the batch and not a
  // single request.
  store->fail_save_when = [](const pn::Event& e) { return e.kind == 9907; };
  auto failed = rt.block_on(tombstones->record_requests_for_startup_migration({{request(5, 6000), LA}}, 1));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Failed to batch-migrate deletion-request lifecycle: disk full");
}

TEST_P(TombstonesTest, ReadErrorsNameTheOperationAndTheRequest) {
  auto r = request();
  store->fail_queries = true;
  auto read = rt.block_on(tombstones->metadata_events_for_request_result(r.id));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "Failed to query tombstone lifecycle metadata for " + r.id.hex() + ": disk gone");
  store->fail_queries = false;
  store->fail_saves = true;
  // With every save failing, the payload is the first to fail, so the message speaks of the
  // payload and not of the metadata.
  auto saved = record(r, 1);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "Failed to record deletion-request payload " + r.id.hex() + ": disk full");
}

// A road that saves what it judged earlier takes a ticket before it
// judges: only a request recorded since, or one still being applied when
// the ticket was taken, moves it; a request whose application ended before
// leaves later tickets still.
TEST_P(TombstonesTest, ATicketMovesForARequestRecordedSinceOrBeingAppliedWhenItWasTaken) {
  const auto before = tombstones->ticket();
  EXPECT_FALSE(tombstones->moved_since(before));
  // Kept in an optional so that the application can end in the middle of the test.
  std::optional<Tombstones::ApplyingGuard> applying(tombstones->applying());
  const auto applying_not_recorded = tombstones->ticket();
  auto first = request(5, 1000);
  ASSERT_TRUE(record(first, 1000));
  const auto recorded_and_applying = tombstones->ticket();
  EXPECT_TRUE(tombstones->moved_since(before));
  // This ticket was taken during the application but before the recording, so it would have moved
  // on either ground.
  EXPECT_TRUE(tombstones->moved_since(applying_not_recorded));
  // Nothing was recorded after this ticket; it counts as moved because an application was open
  // when it was taken.
  EXPECT_TRUE(tombstones->moved_since(recorded_and_applying));
  applying.reset();
  // The ticket keeps what was true when it was taken, so the end of the application does not turn
  // the answer back.
  EXPECT_TRUE(tombstones->moved_since(recorded_and_applying)) << "it was being applied when taken";
  const auto after = tombstones->ticket();
  EXPECT_FALSE(tombstones->moved_since(after));
  // A request that fails to record leaves it still; a second request
  // recorded moves it.
  store->fail_saves = true;
  // The payload cannot be saved, so there is no new request for an earlier judgement to have
  // missed.
  EXPECT_FALSE(record(request(5, 1001), 1001));
  store->fail_saves = false;
  EXPECT_FALSE(tombstones->moved_since(after));
  ASSERT_TRUE(record(request(62, 1002), 1002));
  EXPECT_TRUE(tombstones->moved_since(after));
}

// The look right before a judged save opens a section: a request recorded
// before it is seen there; one recorded while it is open waits for it to
// end before it reads the store, and not for sections opened later.
TEST_P(TombstonesTest, ARequestRecordedDuringASaveSectionWaitsForItsEndAndOneBeforeItIsSeen) {
  const auto ticket = tombstones->ticket();
  auto first = rt.block_on(tombstones->open_save_section(ticket));
  // Nothing was recorded since the ticket, so the section opens at once and the earlier judgement
  // still holds.
  EXPECT_FALSE(first.moved);
  // The section is moved into an optional, whose reset() below is the end of the save.
  std::optional<vesk::nostr::lifecycle::SaveSection> open(std::move(first.section));
  // Recording itself does not wait for the open section. The wait comes later, at
  // enter_application(), before the request reads the store.
  ASSERT_TRUE(record(request(5, 1000), 1000));
  std::optional<vesk::nostr::lifecycle::SaveSection> later;
  std::vector<std::string> order;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    platform::async::TaskGroup tasks(co_await boost::asio::this_coro::executor);
    tasks.spawn("request", [&]() -> boost::asio::awaitable<void> {
      // Entered while `open` is held, so this does not return until that section ends.
      auto application = co_await tombstones->enter_application();
      order.push_back("request reads");
    });
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await timer.async_wait(boost::asio::use_awaitable);
    // Opened after the request entered, which has left by now: not waited
    // for, and it sees the request.
    order.push_back("saving");
    // The note comes before the reset, so "saving" is first in the list however soon the request
    // resumes.
    open.reset();
    // Once the task is joined its application is over, so the next section has nobody left to wait
    // for.
    co_await tasks.join();
    auto opened = co_await tombstones->open_save_section(ticket);
    // The old ticket now sees the request recorded above, so the caller has to judge again.
    EXPECT_TRUE(opened.moved);
    later.emplace(std::move(opened.section));
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"saving", "request reads"}));
  // Nothing open at the entry: no wait.
  later.reset();
  (void)rt.block_on(tombstones->enter_application());
}

// A section that sees a request come waits for the applications entered
// before it, until they end or step aside; a request entering while it is
// open waits for it. Each waits only for what came before it, so neither
// waits in a ring; a section that saw no request waits for nothing.
TEST_P(TombstonesTest, ASaveThatSawARequestWaitsForTheApplicationsEnteredBeforeIt) {
  const auto ticket = tombstones->ticket();
  // Recorded after the ticket was taken, which is what makes the save below see a request and
  // wait.
  ASSERT_TRUE(record(request(5, 1000), 1000));
  std::vector<std::string> order;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto pause = [&](int ms) -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(ex, std::chrono::milliseconds(ms));
      co_await timer.async_wait(boost::asio::use_awaitable);
    };
    // Both applications are entered before the save looks, so it has to wait for both of them.
    std::optional<Tombstones::Application> cascading(co_await tombstones->enter_application());
    std::optional<Tombstones::Application> waiting(co_await tombstones->enter_application());
    platform::async::TaskGroup tasks(ex);
    std::optional<vesk::nostr::lifecycle::SaveSection> section;
    // The tasks run on the runtime's threads: the note that the save looked
    // is read across them.
    std::atomic<bool> looked{false};
    tasks.spawn("save", [&]() -> boost::asio::awaitable<void> {
      // Returns after `waiting` has stepped aside and `cascading` has ended; one of the two is not
      // enough.
      auto opened = co_await tombstones->open_save_section(ticket);
      EXPECT_TRUE(opened.moved);
      order.push_back("save looks");
      section.emplace(std::move(opened.section));
      // Pairs with the acquire load in the loop below, so that the coroutine sees `section` and
      // the note before it goes on to use them.
      looked.store(true, std::memory_order_release);
    });
    co_await pause(50);
    // Not seeing a request, a save waits for nothing.
    auto unmoved = co_await tombstones->open_save_section(tombstones->ticket());
    EXPECT_FALSE(unmoved.moved);
    // Closes this section at once, so that the later request does not wait for it.
    unmoved.section = {};
    order.push_back("one steps aside");
    // The application object lives on, but the save no longer waits for it. The pause shows that
    // the other one still holds the save back.
    waiting->aside();
    co_await pause(50);
    order.push_back("the other ends");
    cascading.reset();
    while (!looked.load(std::memory_order_acquire)) co_await pause(5);
    // Enters while `section` is open, so its read has to come after "saved".
    tasks.spawn("later request", [&]() -> boost::asio::awaitable<void> {
      auto application = co_await tombstones->enter_application();
      order.push_back("later request reads");
    });
    co_await pause(50);
    order.push_back("saved");
    // Ends the save. It has to precede the join, which waits for the later request.
    section.reset();
    co_await tasks.join();
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"one steps aside", "the other ends", "save looks", "saved",
                                             "later request reads"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, TombstonesTest, ::testing::Values(Backend::Lmdb, Backend::Memory),
                         vesk::testing::backend_name);

TEST(TombstonesLmdb, OpensUnderTheRelayDataPathAndKeepsRecordsAcrossARestart) {
  platform::async::Runtime rt{2};
  vesk::testing::TempDir dir;
  auto user = pn::Keys::generate();
  auto r = *pn::EventBuilder(5, "").tag({"e", pn::EventId().hex()}).sign(user);
  // Declared outside the block so that the first run's author outlives its store.
  pn::PublicKey first_author;
  {
    // The block stands for the first run: at its end the guard and then the store are destroyed,
    // so the directory is closed before it is opened again.
    auto opened = rt.block_on(Tombstones::open_lmdb(dir.path / "relay"));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    first_author = opened->metadata_author();
    auto guard = rt.block_on(opened->lock_lifecycle());
    ASSERT_TRUE(rt.block_on(opened->record_request_locked(r, 100, NT)).has_value());
  }
  // The store makes its own "tombstones" directory below the given path, missing parents included;
  // data.mdb is LMDB's data file.
  EXPECT_TRUE(std::filesystem::exists(dir.path / "relay" / "tombstones" / "data.mdb"));
  auto reopened = rt.block_on(Tombstones::open_lmdb(dir.path / "relay"));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  EXPECT_NE(reopened->metadata_author(), first_author);  // a fresh key every run
  auto record = rt.block_on(reopened->lifecycle_for_request_result(r.id));
  // Metadata signed by the first run's key is still read, though this run signs with another.
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->classification, NT);
  EXPECT_EQ((*record)->first_seen_at, 100u);

  // A file where the directory should be.
  std::ofstream(dir.path / "blocked");
  // The path exists as a plain file, so no directory can be made below it, and opening gives an
  // error that names the directory.
  auto blocked = rt.block_on(Tombstones::open_lmdb(dir.path / "blocked"));
  ASSERT_FALSE(blocked.has_value());
  // Just the beginning is compared, because the system's own error text follows it.
  EXPECT_TRUE(blocked.error().message().starts_with("Failed to create tombstone directory " +
                                                    (dir.path / "blocked" / "tombstones").string() + ": "))
      << blocked.error().message();
}

}  // namespace
