// What an arriving repository event does to the purgatory fetch queue,
// through the write policy over a real purgatory: an event held for the
// first time, or a newer version of a held one, queues its repository; a
// copy of an event held already, or an older version of a held
// announcement, changes nothing, from a client or a synced relay, so nobody
// can make the server fetch more often by repeating events.
#include <gtest/gtest.h>

#include <functional>

#include "tests/src/nostr/policy/repository_fixture.hpp"

namespace {

using namespace policy_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FetchQueueArrivals : public RepositoryFixture {
 protected:
  nostr::Event announce(const std::string& id, nostr::Timestamp at = 100) {
    const std::string npub = nostr::encode_npub(alice.public_key());
    return sign(alice, 30617,
                {{"d", id},
                 {"clone", "https://relay.test/" + npub + "/" + id + ".git", "https://elsewhere.test/" + id + ".git"},
                 {"relays", "wss://relay.test"}},
                at);
  }
  nostr::Event state_of(const std::string& id, nostr::Timestamp at = 200) {
    return sign(alice, 30618, {{"d", id}, {"refs/heads/main", std::string(40, 'a')}}, at);
  }
  nostr::Event pr_of(const std::string& id) {
    return sign(bob, 1618, {{"a", "30617:" + alice.public_key().hex() + ":" + id}, {"c", std::string(40, 'b')}});
  }
  void hold(const nostr::Event& event) {
    auto answer = admit(event);
    ASSERT_TRUE(std::holds_alternative<PolicyAnswer>(answer));
    ASSERT_EQ(std::get<PolicyAnswer>(answer).prefix, "purgatory") << std::get<PolicyAnswer>(answer).message;
  }
};

TEST_F(FetchQueueArrivals, TableOfCases) {
  enum class Queue { Unchanged, Due };
  struct Case {
    std::string name;
    // Holds what the case starts from, and gives the arriving event.
    std::function<nostr::Event(const std::string& id)> setup;
    unsigned short port;  // 0: from a synced relay
    std::string prefix;
    std::string message;  // checked when given
    Queue queue;
    std::chrono::milliseconds delay{0};  // for Due
  };
  const std::vector<Case> cases = {
      {"new state",
       [&](const std::string& id) {
         hold(announce(id));
         return state_of(id);
       },
       4000, "purgatory", "", Queue::Due, 180s},
      {"already held state: no change",
       [&](const std::string& id) {
         hold(announce(id));
         hold(state_of(id));
         return state_of(id);
       },
       4000, "duplicate", "in purgatory", Queue::Unchanged},
      {"already held state, synced: no change",
       [&](const std::string& id) {
         hold(announce(id));
         hold(state_of(id));
         return state_of(id);
       },
       0, "duplicate", "in purgatory", Queue::Unchanged},
      {"newer state of a held one",
       [&](const std::string& id) {
         hold(announce(id));
         hold(state_of(id));
         return state_of(id, 300);
       },
       4000, "purgatory", "", Queue::Due, 180s},
      {"newer announcement while a state is held",
       [&](const std::string& id) {
         hold(announce(id));
         hold(state_of(id));
         return announce(id, 150);
       },
       4000, "purgatory", "", Queue::Due, 500ms},
      {"already held announcement: no change",
       [&](const std::string& id) {
         hold(announce(id));
         hold(state_of(id));
         return announce(id);
       },
       4000, "duplicate", "in purgatory", Queue::Unchanged},
      {"already held announcement, synced: no change",
       [&](const std::string& id) {
         hold(announce(id));
         hold(state_of(id));
         return announce(id);
       },
       0, "duplicate", "in purgatory", Queue::Unchanged},
      {"older version of a held announcement: no change",
       [&](const std::string& id) {
         hold(announce(id, 150));
         hold(state_of(id));
         return announce(id, 100);
       },
       4000, "duplicate", "a newer version of this event is in purgatory", Queue::Unchanged},
      {"soft-expired announcement sent again: revived",
       [&](const std::string& id) {
         auto first = announce(id);
         hold(first);
         hold(state_of(id));
         purgatory.announcements().modify({alice.public_key(), id}, [](auto& e) { e.soft_expired = true; });
         return first;
       },
       4000, "purgatory", "", Queue::Due, 500ms},
      {"already held pull request: no change",
       [&](const std::string& id) {
         hold(pr_of(id));
         return pr_of(id);
       },
       0, "duplicate", "in purgatory", Queue::Unchanged},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "repo" + std::to_string(n++);
    const nostr::Event arriving = c.setup(id);
    // As after a few incomplete passes, the next one far off.
    const vesk::purgatory::SyncQueueEntry marked{Clock::now() + 1000s, 3, false};
    purgatory.sync_queue().insert_or_assign(id, marked);
    const auto created = purgatory.find_announcement(alice.public_key(), id);

    const auto before = Clock::now();
    auto answer = admit(arriving, c.port);
    ASSERT_TRUE(std::holds_alternative<PolicyAnswer>(answer));
    const auto& got = std::get<PolicyAnswer>(answer);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.prefix, c.prefix) << got.message;
    if (!c.message.empty()) EXPECT_EQ(got.message, c.message);

    auto entry = purgatory.sync_queue().get(id);
    ASSERT_TRUE(entry);
    if (c.queue == Queue::Unchanged) {
      EXPECT_EQ(entry->attempts, 3u);
      EXPECT_EQ(entry->next_attempt, marked.next_attempt);
      // Not added again either: the held announcement keeps its life.
      if (created) EXPECT_EQ(purgatory.find_announcement(alice.public_key(), id)->created_at, created->created_at);
    } else {
      EXPECT_EQ(entry->attempts, 0u);
      EXPECT_GE(entry->next_attempt, before + c.delay);
      EXPECT_LE(entry->next_attempt, Clock::now() + c.delay);
    }
  }
}

}  // namespace
