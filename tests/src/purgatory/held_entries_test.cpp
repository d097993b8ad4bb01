/*
 * Covers the holding side of Purgatory: adding, finding, queueing and removing announcements,
 * states and pull requests. The paths are made up, since these tests only look at what is held in
 * memory. Lookups return copies, so a test changes an entry through modify and looks it up again
 * to see the result. Adding a new state also puts its identifier into the fetch queue, and several
 * tests use that queue entry to detect an unwanted second enqueue. The last test runs the same
 * calls from many threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/purgatory/purgatory.hpp"
#include "tests/src/purgatory/test_ids.hpp"

namespace vesk::purgatory {
namespace {

namespace pn = platform::nostr;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

using namespace test_ids;

pn::Event event(char id_char, pn::Kind kind, pn::Timestamp created_at = 100, pn::Tags tags = {}, char author = '1') {
  pn::Event e;
  e.id = id(id_char);
  e.pubkey = key(author);
  e.kind = kind;
  e.created_at = created_at;
  e.tags = std::move(tags);
  return e;
}

// Names a repository of hex('9'), an owner that holds nothing in these tests, so a match can only
// come from the identifier.
pn::Event pr_naming(char id_char, std::string identifier) {
  return event(id_char, 1618, 100, {{"a", "30617:" + hex('9') + ":" + identifier}});
}

// Whole seconds from now to `t`, tolerant of a slow machine.
long secs_from_now(MonoTime t) { return std::chrono::duration_cast<seconds>(t - Clock::now()).count(); }

TEST(HeldAnnouncementsTest, AddReplacesFindCopiesAndRemoveIsQuiet) {
  Purgatory p("/g");
  const std::set<std::string> relays{"wss://r1", "wss://r2"};
  p.add_announcement(event('a', 30617), "repo", key('1'), "/g/npub1/repo.git", relays);
  auto held = p.find_announcement(key('1'), "repo");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->repo_path, "/g/npub1/repo.git");
  EXPECT_EQ(held->relays, relays);
  // Exact equality holds only if both times derive from the same clock reading.
  EXPECT_EQ(held->expires_at - held->created_at, kEntryLifetime);
  EXPECT_FALSE(held->soft_expired);

  // A soft-expired entry is still found, and a new announcement revives it.
  p.announcements().modify({key('1'), "repo"}, [](AnnouncementPurgatoryEntry& e) {
    // Sets the soft stage by hand; cleanup is not run here.
    e.soft_expired = true;
    e.expires_at = Clock::now() - seconds(5);
  });
  EXPECT_TRUE(p.find_announcement(key('1'), "repo")->soft_expired);
  // An announcement in its soft stage must still be offered for sync.
  EXPECT_EQ(p.announcement_events_for_sync().size(), 1u);
  // Owner and identifier are the same, so this replaces the held entry, including its relays,
  // which are now empty.
  p.add_announcement(event('b', 30617), "repo", key('1'), "/g/npub1/repo.git", {});
  held = p.find_announcement(key('1'), "repo");
  EXPECT_EQ(held->event.id, id('b'));
  EXPECT_FALSE(held->soft_expired);
  EXPECT_GE(secs_from_now(held->expires_at), 1790);

  p.add_announcement(event('c', 30617, 100, {}, '2'), "repo", key('2'), "/g/npub2/repo.git", {"wss://x"});
  auto for_sync = p.announcements_for_sync();
  // The order of the result is not something to rely on; sorting makes the indexes below stable.
  std::sort(for_sync.begin(), for_sync.end());
  ASSERT_EQ(for_sync.size(), 2u);
  EXPECT_EQ(for_sync[0].first, "30617:" + hex('1') + ":repo");
  EXPECT_EQ(for_sync[1], (std::pair<std::string, std::set<std::string>>{"30617:" + hex('2') + ":repo", {"wss://x"}}));
  // An announcement alone is nothing to fetch for.
  EXPECT_FALSE(p.has_pending_events("repo"));
  EXPECT_TRUE(p.sync_queue().empty());

  // Nothing is held for key('3'), so this must do nothing. Removing the entry of key('1') must
  // leave the one key('2') holds under the same identifier.
  p.remove_announcement(key('3'), "repo");
  p.remove_announcement(key('1'), "repo");
  EXPECT_FALSE(p.has_purgatory_announcement(key('1'), "repo"));
  EXPECT_TRUE(p.has_purgatory_announcement(key('2'), "repo"));
}

TEST(HeldStatesTest, RepeatedAddsKeepOneEntryAndUpgradeOnlySyncToDirect) {
  // One row for each order in which the same event can arrive from the two sources. Only Sync
  // followed by Direct changes the held entry.
  struct Case {
    EventSource first, second;
    EventSource held_source;
    bool expiry_reset;
  };
  const Case cases[] = {
      {EventSource::Sync, EventSource::Sync, EventSource::Sync, false},
      {EventSource::Sync, EventSource::Direct, EventSource::Direct, true},
      {EventSource::Direct, EventSource::Sync, EventSource::Direct, false},
      {EventSource::Direct, EventSource::Direct, EventSource::Direct, false},
  };
  for (const auto& c : cases) {
    // Puts both enum values into one number, the first as tens and the second as units, to
    // identify the failing row.
    SCOPED_TRACE(static_cast<int>(c.first) * 10 + static_cast<int>(c.second));
    Purgatory p("/g");
    p.add_state(event('a', 30618), "repo", key('1'), c.first);
    const auto first = p.find_state("repo").at(0);
    // Mark the queue entry so that a second enqueue (which resets attempts)
    // would show.
    p.sync_queue().modify("repo", [](SyncQueueEntry& e) { e.attempts = 3; });
    // Without this shift, a reset expiry would be almost equal to the old one and could not be
    // told apart from an untouched one.
    p.states().modify("repo", [](auto& list) { list[0].expires_at -= seconds(100); });
    p.add_state(event('a', 30618), "repo", key('1'), c.second);

    auto list = p.find_state("repo");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].source, c.held_source);
    // Even the upgrade to Direct keeps the original time of arrival.
    EXPECT_EQ(list[0].created_at, first.created_at);
    if (c.expiry_reset)
      EXPECT_GE(secs_from_now(list[0].expires_at), 1790);
    else
      EXPECT_EQ(list[0].expires_at, first.expires_at - seconds(100));
    // The attempts survive in all four cases, so not even an upgrade queues the identifier again.
    EXPECT_EQ(p.sync_queue().get("repo")->attempts, 3u);
  }
}

TEST(HeldStatesTest, OrderQueueingRemovalAndIdentifiers) {
  Purgatory p("/g");
  // Together with the clock reading after the adds, this brackets next_attempt, so the check needs
  // no slack.
  const auto before = Clock::now();
  // The event added first has the later created_at, so sorting by event time would swap the two.
  p.add_state(event('a', 30618, 200), "repo", key('1'), EventSource::Direct);
  p.add_state(event('b', 30618, 100), "repo", key('2'), EventSource::Sync);
  p.add_state(event('c', 30618), "other", key('1'), EventSource::Direct);

  auto list = p.find_state("repo");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].event.id, id('a'));  // order of addition, not of created_at
  EXPECT_EQ(list[1].event.id, id('b'));
  EXPECT_EQ(list[1].author, key('2'));
  EXPECT_EQ(list[1].source, EventSource::Sync);

  // A new state queues its identifier for a fetch 180 s later.
  auto queued = p.sync_queue().get("repo");
  ASSERT_TRUE(queued);
  EXPECT_GE(queued->next_attempt, before + kFirstFetchDelay);
  EXPECT_LE(queued->next_attempt, Clock::now() + kFirstFetchDelay);
  EXPECT_TRUE(p.has_pending_events("repo"));

  auto ids = p.get_all_identifiers();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"other", "repo"}));

  // Removal needs both the identifier and the id to match; these two calls each get one of them
  // wrong.
  p.remove_state_event("repo", id('c'));      // held under another identifier
  p.remove_state_event("missing", id('a'));   // identifier not held
  EXPECT_EQ(p.find_state("repo").size(), 2u);
  p.remove_state_event("repo", id('a'));
  EXPECT_EQ(p.find_state("repo").at(0).event.id, id('b'));
  p.remove_state_event("repo", id('b'));
  // Removing the last state drops the identifier's key too, instead of leaving an empty list
  // behind.
  EXPECT_FALSE(p.states().contains("repo"));
  EXPECT_EQ(p.get_all_identifiers(), std::vector<std::string>{"other"});
  EXPECT_FALSE(p.has_pending_events("repo"));
  EXPECT_TRUE(p.find_matching_states("repo", {}, {}).empty());
}

TEST(FetchQueueTest, EnqueueKeepsTheEarlierTimeAndResetsAttempts) {
  Purgatory p("/g");
  p.enqueue_sync("repo", std::chrono::seconds(180));
  const auto first = p.sync_queue().get("repo")->next_attempt;
  EXPECT_GE(secs_from_now(first), 170);
  // Makes the entry look like a running fetch that has already used two attempts.
  p.sync_queue().modify("repo", [](SyncQueueEntry& e) {
    e.attempts = 2;
    e.in_progress = true;
  });
  p.enqueue_sync_immediate("repo");
  auto e = *p.sync_queue().get("repo");
  // The immediate request is earlier than the 180 s one, so it wins and the attempts start again
  // from 0.
  EXPECT_LE(e.next_attempt, Clock::now() + kImmediateFetchDelay);
  EXPECT_EQ(e.attempts, 0u);
  EXPECT_TRUE(e.in_progress);  // a running pass keeps its flag
  p.enqueue_sync("repo", std::chrono::seconds(180));
  // A later time must not push back the earlier one already queued.
  EXPECT_EQ(p.sync_queue().get("repo")->next_attempt, e.next_attempt);
}

TEST(WholeStoreTest, PendingEventsCountStatesAndPullRequestsNamingTheIdentifier) {
  Purgatory p("/g");
  p.add_announcement(event('a', 30617), "ann-only", key('1'), "/g/x", {});
  // Placeholders carry no event, so neither kind makes its identifier pending.
  p.add_standard_pr_placeholder(hex('b'), "c1", key('1'), "placeholder-only");
  p.add_prs_pr_placeholder(hex('c'), "c2", key('1'), "placeholder-only");
  p.add_pr(pr_naming('d', "pr-repo"), hex('d'), "c3", EventSource::Sync);

  EXPECT_FALSE(p.has_pending_events("ann-only"));
  EXPECT_FALSE(p.has_pending_events("placeholder-only"));
  EXPECT_TRUE(p.has_pending_events("pr-repo"));
  // "pr" is only the beginning of "pr-repo"; identifiers have to match as a whole.
  EXPECT_FALSE(p.has_pending_events("pr"));
}

TEST(WholeStoreTest, EventReferencesIdentifierRules) {
  const std::string owner = hex('1');
  // The value of an "a" tag is split at colons, its first part must be 30617, and the third is
  // compared with the identifier. So "30617:anyone:repo:extra" matches "repo", while an identifier
  // "my:repo" is seen as "my" and fails. "30617::" has an empty third part and matches the empty
  // identifier.
  const struct {
    pn::Tags tags;
    std::string identifier;
    bool expected;
  } cases[] = {
      {{{"a", "30617:" + owner + ":repo"}}, "repo", true},
      {{{"a", "30617:anyone:repo:extra"}}, "repo", true},
      {{{"e", "x"}, {"a", "30617:" + owner + ":other"}, {"a", "30617:" + owner + ":repo"}}, "repo", true},
      {{{"a", "30617:repo"}}, "repo", false},           // only two parts
      {{{"A", "30617:" + owner + ":repo"}}, "repo", false},
      {{{"a", "30618:" + owner + ":repo"}}, "repo", false},
      {{{"a", "30617:" + owner + ":my:repo"}}, "my:repo", false},  // identifier with a colon
      {{{"a"}}, "repo", false},
      {{}, "repo", false},
      {{{"a", "30617::"}}, "", true},
  };
  // The failure message shows the last tag's value, guarded for rows without tags or with a tag
  // that has no value.
  for (const auto& c : cases)
    EXPECT_EQ(Purgatory::event_references_identifier(c.tags, c.identifier), c.expected)
        << (c.tags.empty() || c.tags.back().size() < 2 ? "" : c.tags.back()[1]) << " / " << c.identifier;
}

TEST(WholeStoreTest, EventIdsCoverHeldEventsAndRememberedExpiries) {
  Purgatory p("/g");
  p.add_announcement(event('a', 30617), "repo", key('1'), "/g/x", {});
  p.announcements().modify({key('1'), "repo"}, [](AnnouncementPurgatoryEntry& e) { e.soft_expired = true; });
  p.add_state(event('b', 30618), "repo", key('1'), EventSource::Direct);
  p.add_pr(pr_naming('c', "repo"), hex('c'), "c1", EventSource::Direct);
  p.add_standard_pr_placeholder(hex('d'), "c2", key('1'), "repo");
  p.expired_events().insert_or_assign(id('e'), Clock::now());

  // The soft-expired announcement a and the remembered id e are both included. Placeholder d is
  // absent because no event is held for it.
  EXPECT_EQ(p.event_ids(), (std::unordered_set<pn::EventId>{id('a'), id('b'), id('c'), id('e')}));
  EXPECT_TRUE(p.is_expired(id('e')));
  EXPECT_FALSE(p.is_expired(id('b')));
}

// Many tasks adding, re-adding and removing at once leave one entry per
// event and the counts that the operations imply.
TEST(WholeStoreTest, ConcurrentHoldersLeaveConsistentCounts) {
  Purgatory p("/g");
  constexpr int kThreads = 8, kEvents = 64;
  // The second byte separates the kinds: 30618 & 0xff is 154 and 1618 & 0xff is 82, so state i and
  // pull request i never share an id. The index fits in one byte because it stays below 64.
  auto nth_event = [](int i, pn::Kind kind) {
    pn::Event e;
    e.id.bytes[0] = static_cast<std::uint8_t>(i);
    e.id.bytes[1] = static_cast<std::uint8_t>(kind & 0xff);
    e.kind = kind;
    return e;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEvents; ++i) {
        // Even events go to repo0 and repo2, odd ones to repo1 and repo3. The removals therefore
        // hit only the odd lists, which may become empty and be created again during the race.
        const std::string identifier = "repo" + std::to_string(i % 4);
        // Odd and even threads use different sources, so upgrades from Sync to Direct are raced as
        // well.
        p.add_state(nth_event(i, 30618), identifier, key('1'), t % 2 ? EventSource::Sync : EventSource::Direct);
        auto pr = nth_event(i, 1618);
        p.add_pr(pr, pr.id.hex(), "c", EventSource::Sync);
        // Threads 0 and 1 also remove the odd events again, racing the adds.
        if (t < 2 && i % 2) p.remove_state_event(identifier, nth_event(i, 30618).id);
      }
    });
  }
  // All threads must be done before the counts are read.
  for (auto& th : threads) th.join();
  // Whatever the interleaving, the even events are held exactly once.
  std::size_t states = 0;
  std::unordered_set<pn::EventId> held;
  for (const auto& identifier : p.get_all_identifiers()) {
    // An identifier whose last state was removed must have disappeared, even when an add raced
    // with the removal.
    auto list = p.find_state(identifier);
    EXPECT_FALSE(list.empty()) << identifier << " left with an empty list";
    for (auto& e : list) held.insert(e.event.id);
    states += list.size();
  }
  // The set drops repeated ids while the sum counts every list item, so the two agree only if no
  // event is held twice.
  EXPECT_EQ(held.size(), states) << "an event was appended twice";
  for (int i = 0; i < kEvents; i += 2) EXPECT_TRUE(held.contains(nth_event(i, 30618).id)) << i;
  // Eight threads make 512 adds for 64 ids, and one entry must remain for each id.
  EXPECT_EQ(p.all_prs().size(), static_cast<std::size_t>(kEvents));
}

}  // namespace
}  // namespace vesk::purgatory
