// How a write-policy answer becomes a synced event's result, the labels of
// the results, and which results count an event as obtained.
#include "src/sync/ingest/process_result.hpp"

#include <gtest/gtest.h>

#include <set>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "src/sync/support/rejected_index.hpp"

namespace {

namespace pn = platform::nostr;
using namespace std::chrono_literals;
using vesk::sync::ProcessResult;
using vesk::sync::RejectionCategory;
using vesk::sync::SyncManager;

ProcessResult rejected(RejectionCategory c) { return ProcessResult::rejected(c); }

TEST(ClassifyPolicyResult, Table) {
  struct Case {
    const char* prefix;
    const char* message;
    bool ok;
    ProcessResult want;
  };
  // The ok flag splits the table first. With ok true, the exact prefix "purgatory" means newly
  // held, then a message with "in purgatory" means already held, and the rest is a duplicate; both
  // matches are case-sensitive, so "Purgatory" as prefix or in the message gives a duplicate. With
  // ok false, the two deletion texts come first, and one added dot or a capital letter sends the
  // answer on to its prefix. Prefixes without a category of their own, "Blocked" with a capital
  // among them, end as Other, and so does "duplicate" with "in purgatory", since the purgatory
  // rules apply to accepted events only.
  const Case cases[] = {
      // Taken without storing: held now by prefix, held already by a
      // message naming purgatory, else stored already.
      // The write policy's own duplicate answers come first.
      {"duplicate", "in purgatory", true, ProcessResult::already_held()},
      {"duplicate", "already have this event", true, ProcessResult::duplicate()},
      {"duplicate", "already stored; reapplied to pending maintainer repository", true, ProcessResult::duplicate()},
      {"duplicate", "deletion request is no longer served; it will be re-served when used to reject an in-scope event",
       true, ProcessResult::duplicate()},
      {"purgatory", "anything", true, ProcessResult::purgatory()},
      {"Purgatory", "won't be served", true, ProcessResult::duplicate()},
      {"duplicate", "processed state event duplicate (already in purgatory): x", true, ProcessResult::already_held()},
      {"purgatory", "in purgatory", true, ProcessResult::purgatory()},
      {"duplicate", "a newer version of this event is in purgatory", true, ProcessResult::already_held()},
      {"duplicate", "already have it", true, ProcessResult::duplicate()},
      {"blocked", "Purgatory is elsewhere", true, ProcessResult::duplicate()},
      // The deletion gate's texts, whole and exact, win over any prefix.
      {"blocked", "this event is deleted", false, ProcessResult::tombstoned()},
      {"restricted", "this pubkey has requested to vanish", false, ProcessResult::tombstoned()},
      {"blocked", "this event is deleted.", false, rejected(RejectionCategory::Blocked)},
      {"blocked", "This event is deleted", false, rejected(RejectionCategory::Blocked)},
      {"blocked", "the author has requested to vanish", false, rejected(RejectionCategory::Blocked)},
      // Refusals by prefix.
      {"invalid", "no announcement exists for this repository", false, rejected(RejectionCategory::Invalid)},
      {"error", "db down", false, rejected(RejectionCategory::Error)},
      {"restricted", "x", false, rejected(RejectionCategory::Restricted)},
      {"rate-limited", "slow", false, rejected(RejectionCategory::Other)},
      {"auth-required", "x", false, rejected(RejectionCategory::Other)},
      {"unsupported", "x", false, rejected(RejectionCategory::Other)},
      {"pow", "x", false, rejected(RejectionCategory::Other)},
      {"duplicate", "in purgatory", false, rejected(RejectionCategory::Other)},
      {"purgatory", "x", false, rejected(RejectionCategory::Other)},
      {"Blocked", "x", false, rejected(RejectionCategory::Other)},
  };
  for (const auto& c : cases) {
    const ProcessResult got = SyncManager::classify_policy_result(c.prefix, c.message, c.ok);
    // Equality treats already_held and purgatory as the same result, so this check alone would let
    // one pass for the other. The newly_held comparison after it tells them apart.
    EXPECT_EQ(got, c.want) << c.prefix << " / " << c.message << " / ok=" << c.ok;
    // Only an event held by this answer queues a fetch.
    EXPECT_EQ(got.newly_held(), c.want.newly_held()) << c.prefix << " / " << c.message;
  }
  // A copy of a held event counts as held everywhere else.
  EXPECT_EQ(ProcessResult::already_held(), ProcessResult::purgatory());
  // Sharing the label means a change that gives already_held its own text would also alter what is
  // reported for copies of held events.
  EXPECT_EQ(ProcessResult::already_held().hydration_outcome(), "purgatory");
  EXPECT_TRUE(ProcessResult::already_held().settles_refused_entry());
}

// The comparison works on sets, so two results sharing a label would leave one expected entry
// missing and fail the test. already_held is left out of the list because its label is that of
// purgatory. A new rejection category has to be added to both lists by hand, as nothing here walks
// the enum.
TEST(ProcessResultLabels, ElevenDistinctLabels) {
  const ProcessResult all[] = {ProcessResult::saved(),
                               ProcessResult::duplicate(),
                               ProcessResult::purgatory(),
                               ProcessResult::tombstoned(),
                               rejected(RejectionCategory::Blocked),
                               rejected(RejectionCategory::Invalid),
                               rejected(RejectionCategory::Restricted),
                               rejected(RejectionCategory::Error),
                               rejected(RejectionCategory::Other),
                               rejected(RejectionCategory::Cached),
                               ProcessResult::persistence_error()};
  const std::set<std::string_view> expected = {
      "saved",          "duplicate",           "purgatory",      "tombstoned",     "rejected_blocked",
      "rejected_invalid", "rejected_restricted", "rejected_error", "rejected_other", "rejected_cached",
      "persistence_error"};
  // The set keeps views, not strings, so hydration_outcome has to return text that outlives the
  // call.
  std::set<std::string_view> seen;
  for (const auto& r : all) seen.insert(r.hydration_outcome());
  EXPECT_EQ(seen, expected);
}

TEST(ProcessResultHydration, OnlyRestrictedReadsTheIndex) {
  vesk::sync::RejectedEventsIndex index(120s, 3600s);
  const auto keys = pn::Keys::generate();
  // All three events share one key, so their different contents keep the ids apart. Only the
  // second one enters the index; the third stays out of it to serve as the counterexample.
  auto root = *pn::EventBuilder(1, "root").sign(keys);
  auto waiting = *pn::EventBuilder(1, "reply").tag(pn::Tag{"e", root.id.hex()}).sign(keys);
  auto unknown = *pn::EventBuilder(1, "other").sign(keys);
  // Files the reply as waiting for root, the event its e tag names. ASSERT stops the test here,
  // because without this entry the later checks on the waiting event would mean nothing.
  ASSERT_TRUE(index.add_related_from_relay(waiting, {root.id}, {}, "wss://r"));

  struct Case {
    ProcessResult result;
    bool accounted;
  };
  // Restricted is missing because it is the one rejection that depends on the index, and it is
  // checked separately below. Error, Other and a failed save do not count as obtained: an answer
  // of "rate-limited", for example, is classified as Other, so that event is still owed. Blocked,
  // Invalid and Cached are refusals, yet they count as settled.
  const Case settled[] = {{ProcessResult::saved(), true},
                          {ProcessResult::duplicate(), true},
                          {ProcessResult::purgatory(), true},
                          {ProcessResult::tombstoned(), true},
                          {rejected(RejectionCategory::Blocked), true},
                          {rejected(RejectionCategory::Invalid), true},
                          {rejected(RejectionCategory::Cached), true},
                          {rejected(RejectionCategory::Error), false},
                          {rejected(RejectionCategory::Other), false},
                          {ProcessResult::persistence_error(), false}};
  // Decided by the result alone, whatever the index holds.
  for (const auto& c : settled) {
    // Each result is asked about an event outside the index and one inside it. Equal answers for
    // both show that the index has no influence.
    EXPECT_EQ(c.result.is_hydration_accounted(unknown.id, index), c.accounted) << c.result.hydration_outcome();
    EXPECT_EQ(c.result.is_hydration_accounted(waiting.id, index), c.accounted) << c.result.hydration_outcome();
  }
  // Restricted counts only while the event waits in the index.
  EXPECT_TRUE(rejected(RejectionCategory::Restricted).is_hydration_accounted(waiting.id, index));
  EXPECT_FALSE(rejected(RejectionCategory::Restricted).is_hydration_accounted(unknown.id, index));
  // The same event and the same category now give the opposite answer, so the index is read at the
  // time of the call. A restricted event that drops out of the index stops counting as obtained.
  index.remove(waiting.id);
  EXPECT_FALSE(rejected(RejectionCategory::Restricted).is_hydration_accounted(waiting.id, index));
}

}  // namespace
