/*
 * Runs the promotion hooks against a real policy and an in-memory database, with doubles for the
 * deletion service, the repository rules and the index of refused events. A test fills the index,
 * drives the hooks by hand as a promotion would, then reads what the doubles recorded and what the
 * database stores. The path under test starts at after_announcement_saved: candidates come out of
 * the index, pass through the policy, and leave the index or stay there depending on the answer.
 * Doubles and tests share state across runtime threads, so the recorded data sits behind mutexes
 * or in atomics.
 */
#include "src/nostr/policy/nostr_promotion_hooks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "pellam/memory_database.hpp"
#include "platform/async/runtime.hpp"
#include "tests/src/promotion/sync_fixture.hpp"

using namespace sync_test;
namespace gs = vesk::git::sync;
namespace pol = vesk::nostr::policy;
namespace asio = boost::asio;
using platform::relay::PolicyResult;

namespace {

// Stands in for deletion handling: it counts the history and recovery calls, records each look
// after a save, and refuses the ids a test names. The database must be set before
// after_judged_save runs, since it is dereferenced there; SetUp does that.
struct CountingDeletion : pol::DeletionService {
  std::atomic<int> captured = 0, recovered = 0;
  // The second looks asked for after a save: the event, and whether it was
  // stored by then. A request "took out" those in `take_out`.
  std::mutex mu;
  std::vector<std::pair<pn::EventId, bool>> looked;  // guarded by mu
  // Filled by the test before the hooks run and read without the lock, so it must not change while
  // they are running.
  std::set<pn::EventId> take_out;
  corvex::SharedCorvex db;
  asio::awaitable<std::optional<PolicyResult>> after_judged_save(const pn::Event& e,
                                                                 vesk::nostr::lifecycle::RequestTicket) override {
    // The status is awaited before the mutex is taken, so the lock is never held across a
    // suspension. A failed lookup is recorded as not stored.
    auto status = co_await db->check_id(e.id);
    {
      std::lock_guard lock(mu);
      looked.emplace_back(e.id, status && *status == corvex::DatabaseEventStatus::Stored);
    }
    // The refusal is only an answer: the event itself stays in the database, so a test can't
    // expect it to vanish from there.
    if (take_out.contains(e.id)) co_return platform::relay::policy_refuse("blocked", "this event is deleted");
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<PolicyResult>> gate(const pn::Event&) override { co_return std::nullopt; }
  asio::awaitable<PolicyResult> handle_deletion(const pn::Event&) override {
    co_return platform::relay::policy_refuse("invalid", "unused");
  }
  asio::awaitable<PolicyResult> handle_vanish(const pn::Event&) override {
    co_return platform::relay::policy_refuse("invalid", "unused");
  }
  asio::awaitable<void> capture_superseded_replaceable_history(const pn::Event&) override {
    ++captured;
    co_return;
  }
  asio::awaitable<void> maybe_apply_runtime_delist_deletion(const pn::Event&) override { co_return; }
  asio::awaitable<bool> maybe_recover_deleted_repository_for_scope(const pn::PublicKey&, std::string) override {
    ++recovered;
    co_return false;
  }
};

// State events answer by their content: "accept", "hold" or a refusal.
struct ContentRules : pol::RepositoryRules {
  // The content must match exactly; any other text, such as "no" or an empty one, is refused. That
  // lets one test send all three outcomes through the same policy.
  asio::awaitable<PolicyResult> handle_state(const pn::Event& e, bool) override {
    if (e.content == "accept") co_return platform::relay::policy_accept();
    if (e.content == "hold") co_return platform::relay::policy_hold("held");
    co_return platform::relay::policy_refuse("invalid", "still no");
  }
  asio::awaitable<PolicyResult> handle_pull_request(const pn::Event&, bool) override {
    co_return platform::relay::policy_refuse("invalid", "unused");
  }
};

// Hot events per (key, identifier, type); records removals and queries.
struct FakeIndex : pol::RejectedEventsIndex {
  // Mutable because the const lookup also locks it and writes to the list of asked keys.
  mutable std::mutex mu;
  std::map<std::tuple<pn::PublicKey, std::string, pol::RefusedEntryType>, std::vector<pn::Event>> hot;
  std::vector<pn::EventId> removed;
  mutable std::vector<pn::PublicKey> asked;

  pol::DependencyCandidates dependency_candidates(const pn::PublicKey& key, std::string_view identifier,
                                                  pol::RefusedEntryType type) const override {
    std::lock_guard lock(mu);
    asked.push_back(key);
    pol::DependencyCandidates out;
    // The lookup goes by the key the test filed the events under; the events' own tags are not
    // compared with it.
    auto it = hot.find({key, std::string(identifier), type});
    if (it == hot.end()) return out;
    for (const auto& e : it->second) {
      // Removal only notes the id and leaves the hot map as it was, so removed events are filtered
      // out here. With {a, b} filed and a removed, a later lookup yields b alone.
      if (std::find(removed.begin(), removed.end(), e.id) != removed.end()) continue;
      out.ids.push_back(e.id);
      out.hot_events.push_back(e);
    }
    return out;
  }
  void remove(const pn::EventId& id) override {
    std::lock_guard lock(mu);
    removed.push_back(id);
  }
  bool was_removed(const pn::Event& e) const {
    std::lock_guard lock(mu);
    return std::find(removed.begin(), removed.end(), e.id) != removed.end();
  }
};

// Members are built in the order written: the directory has to come before the purgatory that
// takes its path, and the runtime comes first so that it is destroyed last.
struct HooksFixture : ::testing::Test {
  platform::async::Runtime rt{2};
  TempDir dir;
  std::shared_ptr<pellam::MemoryDatabase> db = std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore::make_default());
  std::shared_ptr<CountingDeletion> deletion = std::make_shared<CountingDeletion>();
  std::shared_ptr<pol::Nip34WritePolicy> policy;
  std::shared_ptr<FakeIndex> index = std::make_shared<FakeIndex>();
  vesk::purgatory::Purgatory purgatory{dir.path.string()};
  pn::Keys owner = pn::Keys::generate();

  void SetUp() override {
    // The deletion double needs the same database the policy saves to, otherwise its looks would
    // report events as not stored.
    deletion->db = db;
    vesk::config::Config config;
    config.domain = "relay.test";
    policy = pol::Nip34WritePolicy::create({db, config, dir.path.string(), deletion, std::make_shared<ContentRules>()});
  }
  bool stored(const pn::Event& e) {
    auto r = rt.block_on(db->check_id(e.id));
    return r && *r == corvex::DatabaseEventStatus::Stored;
  }
  // Key, kind, time and identifier are fixed, so two events of one key differ only by content, and
  // the same key and content give the same id again.
  pn::Event state_with(const pn::Keys& k, const std::string& content) {
    pn::UnsignedEvent u;
    u.pubkey = k.public_key();
    u.kind = 30618;
    u.created_at = 1000;
    u.tags = {{"d", "repo"}};
    u.content = content;
    return *u.sign(k);
  }
};

}  // namespace

// Four hook calls in a row must raise each of the two counters exactly once. The first hooks are
// built before the policy has an index or a relay, so they report neither.
TEST_F(HooksFixture, WithoutIndexOrRelayOnlyHistoryAndRecoveryRun) {
  auto hooks = gs::NostrPurgatoryPromotionHooks::recovery_only(policy, purgatory);
  EXPECT_FALSE(hooks->has_index());
  EXPECT_FALSE(hooks->has_relay());
  auto a = announcement_event(owner, "repo");
  rt.block_on(hooks->before_event_saved(a, gs::PromotionContext::Announcement));
  rt.block_on(hooks->before_announcement_promote(a, "repo"));
  rt.block_on(hooks->after_announcement_saved(a));
  rt.block_on(hooks->after_state_saved(a));
  EXPECT_EQ(deletion->captured, 1);
  EXPECT_EQ(deletion->recovered, 1);

  // Once the sync engine installed its index (and a relay exists), a new
  // set of hooks picks both up.
  policy->set_rejected_events_index(index);
  // The policy only refers to the relay; whoever serves it keeps it alive.
  auto relay = platform::relay::Relay::create(db, policy);
  policy->set_local_relay(relay);
  auto later = gs::NostrPurgatoryPromotionHooks::recovery_only(policy, purgatory);
  EXPECT_TRUE(later->has_index());
  EXPECT_TRUE(later->has_relay());
}

TEST_F(HooksFixture, ReadmitsTheStateEventsAPromotedAnnouncementUnblocks) {
  auto relay = platform::relay::Relay::create(db, policy);
  auto hooks = gs::NostrPurgatoryPromotionHooks::git_push(policy, index, relay, purgatory);
  auto m = pn::Keys::generate();
  // One event for each answer of the rules. The accepted one must be stored and leave the index,
  // the held one must leave it without being stored, and the refused one must stay for a later
  // try.
  auto accepted = state_with(owner, "accept"), held = state_with(owner, "hold"), refused = state_with(owner, "no");
  // Its content would be accepted if it were tried, so finding it unstored at the end shows that
  // m's announcement blocked it, not the state rule.
  auto by_m = state_with(m, "accept");
  index->hot[{owner.public_key(), "repo", pol::RefusedEntryType::State}] = {accepted, held, refused};
  index->hot[{m.public_key(), "repo", pol::RefusedEntryType::State}] = {by_m};
  // m's refused announcement is re-admitted but refused again: announcements
  // need purgatory here, so m's own state events wait.
  index->hot[{m.public_key(), "repo", pol::RefusedEntryType::Announcement}] = {announcement_event(m, "repo")};

  // The maintainer list holds a text that is no key: skipped.
  auto a = announcement_event(owner, "repo", {"not-a-key", m.public_key().hex()});
  rt.block_on(hooks->after_announcement_saved(a));

  EXPECT_TRUE(stored(accepted));
  EXPECT_TRUE(index->was_removed(accepted));
  EXPECT_TRUE(index->was_removed(held));
  EXPECT_FALSE(stored(held));
  // The held event now waits in purgatory's care, and its identifier must be queued for a sync
  // that looks for its git data.
  EXPECT_TRUE(purgatory.sync_queue().contains("repo"));
  EXPECT_FALSE(index->was_removed(refused));
  EXPECT_FALSE(stored(by_m));
  EXPECT_FALSE(index->was_removed(by_m));
}

// A re-admitted event gets the deletion service's second look once it is
// saved: one that a request took out meanwhile leaves the index like a
// saved one, and only the other is left stored for the relay to serve.
TEST_F(HooksFixture, ReadmittedEventsGetTheSecondLookAfterTheirSave) {
  auto relay = platform::relay::Relay::create(db, policy);
  auto hooks = gs::NostrPurgatoryPromotionHooks::git_push(policy, index, relay, purgatory);
  auto kept = state_with(owner, "accept");
  // State events are addressable by key, kind and "d" tag. Under "repo" the two would compete for
  // one address and one could replace the other; with "other" both can be stored at once.
  pn::UnsignedEvent other;
  other.pubkey = owner.public_key();
  other.kind = 30618;
  other.created_at = 900;
  other.tags = {{"d", "other"}};
  other.content = "accept";
  auto deleted = *other.sign(owner);
  index->hot[{owner.public_key(), "repo", pol::RefusedEntryType::State}] = {deleted, kept};
  deletion->take_out = {deleted.id};

  rt.block_on(hooks->after_announcement_saved(announcement_event(owner, "repo")));

  std::lock_guard lock(deletion->mu);
  // The order is that of the index entry, deleted before kept. Both flags are true because the
  // look comes after the save.
  const std::vector<std::pair<pn::EventId, bool>> looked{{deleted.id, true}, {kept.id, true}};
  EXPECT_EQ(deletion->looked, looked) << "each looked at once saved";
  EXPECT_TRUE(index->was_removed(deleted));
  EXPECT_TRUE(index->was_removed(kept));
}
