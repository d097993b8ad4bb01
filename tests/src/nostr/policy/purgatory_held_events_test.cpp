/*
 * Exercises PurgatoryHeldEvents, the adapter through which the write policy reaches held events,
 * together with the Purgatory it wraps. Events are written through one of the two and read back
 * through the other, which shows that both work on the same entries and that neither keeps a
 * private copy. The cases follow announcements, state events and pull requests from being held,
 * through a change of version, expiry or commit, to removal.
 */
#include <gtest/gtest.h>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/nostr/policy/purgatory_held_events.hpp"

namespace {

namespace nostr = platform::nostr;
using namespace std::chrono_literals;
using vesk::nostr::policy::HeldEventSource;
using vesk::nostr::policy::PurgatoryHeldEvents;
using vesk::purgatory::Purgatory;

// The id of an event is a hash over its author, time, kind, tags and content. Tags and content are
// fixed here, so two events of one key and kind need different times to get different ids.
nostr::Event sign(const nostr::Keys& keys, nostr::Kind kind, nostr::Timestamp at = 100) {
  return *nostr::EventBuilder(kind, "").tags({{"d", "repo"}}).created_at(at).sign(keys);
}

struct AdapterTest : ::testing::Test {
  // Declared before `held`, which is built from it, because members are initialised in order of
  // declaration.
  Purgatory purgatory{"/srv/git"};
  // A second handle on the same maps, as every other user of the purgatory has.
  PurgatoryHeldEvents held{purgatory};
  nostr::Keys alice = nostr::Keys::generate();
  nostr::Keys bob = nostr::Keys::generate();
};

TEST_F(AdapterTest, AnnouncementsAreSharedWithThePurgatory) {
  auto first = sign(alice, 30617, 100);
  auto second = sign(alice, 30617, 200);
  const auto view = std::filesystem::path("/srv/git") / nostr::encode_npub(alice.public_key()) / "repo.git";
  held.add_announcement(first, "repo", alice.public_key(), view, {"wss://r"});
  held.add_announcement(second, "repo", alice.public_key(), view, {});
  // Bob's entry has another owner and identifier. It must not be counted under "repo" and must
  // survive the removal of alice's entry below.
  held.add_announcement(sign(bob, 30617), "other", bob.public_key(), "/srv/git/b/other.git", {});

  EXPECT_TRUE(purgatory.has_purgatory_announcement(alice.public_key(), "repo"));
  auto found = held.find_announcement(alice.public_key(), "repo");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->event.id, second.id) << "a new version replaces the held one";
  EXPECT_EQ(found->view_path, view);
  EXPECT_EQ(held.announcements_for_identifier("repo").size(), 1u);

  // Copies the time out before the extension, so that the comparison is with the old value and not
  // with the live entry.
  const auto before = purgatory.announcements().get({alice.public_key(), "repo"})->expires_at;
  held.extend_announcement_expiry(alice.public_key(), "repo", 7200s);
  EXPECT_GT(purgatory.announcements().get({alice.public_key(), "repo"})->expires_at, before);

  held.remove_announcement(alice.public_key(), "repo");
  EXPECT_FALSE(held.has_purgatory_announcement(alice.public_key(), "repo"));
  EXPECT_TRUE(held.has_purgatory_announcement(bob.public_key(), "other"));
}

TEST_F(AdapterTest, StateEventsAreHeldOnceAndScheduleAFetch) {
  auto state = sign(alice, 30618, 100);
  auto other = sign(alice, 30618, 200);
  // Taken before the first add, so it is a lower bound for each time the purgatory computes
  // afterwards.
  const auto start = std::chrono::steady_clock::now();
  held.add_state(state, "repo", alice.public_key(), HeldEventSource::Synced);
  // Same event id as the line above: three adds must leave two entries, in the order in which they
  // were first added.
  held.add_state(state, "repo", alice.public_key(), HeldEventSource::Synced);
  held.add_state(other, "repo", alice.public_key(), HeldEventSource::Direct);

  auto entries = purgatory.find_state("repo");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].source, vesk::purgatory::EventSource::Sync);
  EXPECT_EQ(entries[1].source, vesk::purgatory::EventSource::Direct);
  EXPECT_TRUE(held.has_state("repo", state.id));
  EXPECT_EQ(held.state_events("repo").size(), 2u);
  auto queued = purgatory.sync_queue().get("repo");
  ASSERT_TRUE(queued);
  EXPECT_GE(queued->next_attempt, start + 179s);

  // An earlier fetch wins over a later one.
  held.enqueue_sync("repo", 500ms);
  // The queue must keep the 500 ms attempt. The 5 s limit below lies between the two delays, so an
  // attempt moved to 10 s would fail it.
  held.enqueue_sync("repo", 10s);
  EXPECT_LT(purgatory.sync_queue().get("repo")->next_attempt, start + 5s);

  // Expiry only moves later.
  const auto held_until = purgatory.find_state("repo")[0].expires_at;
  // One second from now is earlier than the expiry the entry already has, so nothing may change.
  held.extend_expiry("repo", {state.id}, 1s);
  EXPECT_EQ(purgatory.find_state("repo")[0].expires_at, held_until);
  held.extend_expiry("repo", {state.id}, 7200s);
  EXPECT_GT(purgatory.find_state("repo")[0].expires_at, held_until);
  // Only the ids passed in are extended: the second entry still has the expiry copied into
  // `entries` earlier.
  EXPECT_EQ(purgatory.find_state("repo")[1].expires_at, entries[1].expires_at);

  held.remove_state("repo", state.id);
  EXPECT_EQ(held.state_event_ids("repo"), std::vector<nostr::EventId>{other.id});
  held.remove_state("repo", other.id);
  EXPECT_TRUE(held.state_events("repo").empty());

  held.add_state(state, "repo", alice.public_key(), HeldEventSource::Direct);
  held.remove_state_events("repo");
  EXPECT_TRUE(held.state_events("repo").empty());
}

TEST_F(AdapterTest, PullRequestsTakeOverPlaceholders) {
  auto event = sign(bob, 1618);
  const std::string pushed(40, '1');
  const std::string wanted(40, '2');
  // A push can arrive before its event. The placeholder keeps the pushed commit under the event's
  // hex id, with no event yet.
  purgatory.add_standard_pr_placeholder(event.id.hex(), pushed, alice.public_key(), "repo");
  auto placeholder = held.find_pr(event.id);
  ASSERT_TRUE(placeholder);
  EXPECT_FALSE(placeholder->event);
  EXPECT_EQ(placeholder->commit, pushed);

  held.add_pr(event, wanted, HeldEventSource::Synced);
  auto entry = purgatory.find_pr(event.id.hex());
  ASSERT_TRUE(entry && entry->event);
  // The commit given with the event replaces the pushed one, 40 times '2' instead of 40 times '1',
  // while the ref recorded by the placeholder is kept.
  EXPECT_EQ(entry->commit, wanted);
  EXPECT_EQ(entry->source, vesk::purgatory::EventSource::Sync);
  EXPECT_EQ(entry->standard_refs.size(), 1u) << "the pushed ref still needs clean-up";

  held.remove_pr(event.id);
  EXPECT_FALSE(held.find_pr(event.id));

  // Removing a held pull request does not mark it as expired. That needs an entry in the expired
  // map, which is written directly here.
  EXPECT_FALSE(held.is_expired(event.id));
  purgatory.expired_events().insert_or_assign(event.id, std::chrono::steady_clock::now());
  EXPECT_TRUE(held.is_expired(event.id));
}

}  // namespace
