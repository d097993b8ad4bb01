// The synced-event pipeline on a temporary LMDB store with the real write
// policy: what reaches the policy, forged events at the door, refused state
// events judged again once their announcement is stored, and the bounds of
// the related-event closure.
#include <gtest/gtest.h>

#include <atomic>

#include "support/log_capture.hpp"
#include "tests/src/sync/ingest/pipeline_fixture.hpp"

namespace {

using namespace pipeline_test;
using vesk::testing::LogCapture;

// The same event with its content changed and its id made to match: the
// signature no longer does.
pn::Event forged(pn::Event e) {
  e.content += " (forged)";
  e.id = e.compute_id();
  return e;
}

class SyncPipeline : public PipelineFixture {};

TEST_F(SyncPipeline, StoredEventsAndForgedEventsNeverReachThePolicy) {
  LogCapture logs;
  store(announcement(alice));
  auto held = sign(alice, 1, {{"a", coordinate(alice)}}, 100, "stored before");
  store(held);
  EXPECT_EQ(ingest(held), ProcessResult::duplicate());
  EXPECT_EQ(counting->calls(), 0u);
  EXPECT_FALSE(index->contains(held.id));
  EXPECT_EQ(logs.count("Event already exists, skipping event_id=" + held.id.hex()), 1u);

  // A forged state event would be refused and remembered for a retry; it is
  // stopped before either.
  auto fake_state = forged(state(bob, std::string(40, 'a')));
  EXPECT_EQ(ingest(fake_state), ProcessResult::rejected(RejectionCategory::Invalid));
  EXPECT_FALSE(index->contains(fake_state.id));
  // The forgery of an acceptable event is not stored either.
  auto reply = sign(bob, 1, {{"a", coordinate(alice)}}, 100, "reply");
  auto fake_reply = forged(reply);
  EXPECT_EQ(ingest(fake_reply), ProcessResult::rejected(RejectionCategory::Invalid));
  EXPECT_FALSE(stored(fake_reply));
  EXPECT_EQ(counting->calls(), 0u);
  EXPECT_EQ(logs.count("Synced event failed verification; rejected event_id=" + fake_reply.id.hex()), 1u);

  EXPECT_EQ(ingest(reply), ProcessResult::saved());
  EXPECT_TRUE(stored(reply));
  EXPECT_EQ(counting->calls_for(reply.id), 1u);
  EXPECT_EQ(logs.count("Synced event saved and broadcast event_id=" + reply.id.hex()), 1u);
}

// Alice's stored announcement names carol as maintainer. Dave's
// announcement (not listing this service) and his state event come first
// and are refused; carol's announcement, which names dave, is accepted and
// stored, and what waited for it is judged again: dave's announcement, and
// through it his state event.
class MaintainerChain : public PipelineFixture {
 protected:
  // Refuses dave's two events; the state names a commit of alice's view,
  // or a missing one.
  void refuse_daves_events(bool commit_exists) {
    auto owner = sign(alice, 30617,
                      {{"d", "repo"},
                       {"clone", "https://relay.test/" + pn::encode_npub(alice.public_key()) + "/repo.git"},
                       {"relays", "wss://relay.test"},
                       {"maintainers", carol.public_key().hex()}});
    const std::string commit = view_with_commit(owner);
    store(owner);
    dave_announcement = elsewhere(dave, {});
    dave_state = state(dave, commit_exists ? commit : std::string(40, 'b'));
    EXPECT_EQ(ingest(dave_announcement), ProcessResult::rejected(RejectionCategory::Invalid));
    EXPECT_EQ(ingest(dave_state), ProcessResult::rejected(RejectionCategory::Restricted));
    EXPECT_TRUE(index->contains(dave_announcement.id));
    EXPECT_TRUE(index->contains(dave_state.id));
  }
  pn::Event elsewhere(const pn::Keys& keys, std::vector<std::string> maintainers) {
    pn::Tags tags{{"d", "repo"}, {"clone", "https://elsewhere.test/repo.git"}, {"relays", "wss://elsewhere.test"}};
    if (!maintainers.empty()) {
      pn::Tag m{"maintainers"};
      m.insert(m.end(), maintainers.begin(), maintainers.end());
      tags.push_back(std::move(m));
    }
    return sign(keys, 30617, std::move(tags), 150);
  }

  pn::Keys carol = pn::Keys::generate();
  pn::Keys dave = pn::Keys::generate();
  pn::Event dave_announcement, dave_state;
};

TEST_F(MaintainerChain, RefusedEventsAreJudgedAgainOnceWhatTheyWaitedForIsStored) {
  LogCapture logs;
  refuse_daves_events(true);
  // The policy stores a maintainer's announcement itself before answering:
  // the pipeline's save then finds it present, which is still a save.
  auto carol_announcement = elsewhere(carol, {dave.public_key().hex()});
  EXPECT_EQ(ingest(carol_announcement), ProcessResult::saved());
  // Found from carol's run, and again from dave's own (its entry leaves the
  // index only after its run), where it is already stored.
  EXPECT_EQ(logs.matching("INFO Found rejected maintainer announcement dependencies maintainer=" +
                          dave.public_key().hex() + " identifier=repo dependency_event_count=1 hot_cache_events=1")
                .size(),
            2u);
  EXPECT_EQ(logs.matching("INFO maintainer announcement accepted on re-processing event_id=" +
                          dave_announcement.id.hex())
                .size(),
            1u);
  EXPECT_EQ(logs.matching("DEBUG maintainer announcement already exists (duplicate) event_id=" +
                          dave_announcement.id.hex())
                .size(),
            1u);
  EXPECT_TRUE(stored(dave_announcement));
  EXPECT_EQ(logs.matching("INFO Found rejected state dependencies after announcement acceptance pubkey=" +
                          dave.public_key().hex() + " identifier=repo dependency_event_count=1 hot_cache_events=1")
                .size(),
            1u);
  EXPECT_EQ(logs.matching("INFO Re-processing state event from hot cache event_id=" + dave_state.id.hex()).size(), 2u);
  EXPECT_EQ(logs.matching("INFO state event accepted on re-processing event_id=" + dave_state.id.hex()).size(), 1u);
  EXPECT_EQ(logs.matching("DEBUG state event already exists (duplicate) event_id=" + dave_state.id.hex()).size(), 1u);
  EXPECT_TRUE(stored(dave_state));
  // The re-run's own save is a hot-cache re-processing.
  EXPECT_EQ(logs.count("Applied accepted event to main database event_id=" + dave_state.id.hex() +
                       " kind=30618 source=HotCacheReprocess outcome=Saved"),
            1u);
  EXPECT_FALSE(index->contains(dave_announcement.id));
  EXPECT_FALSE(index->contains(dave_state.id));
}

TEST_F(MaintainerChain, StateWithoutItsGitDataIsHeldAndLeavesTheIndex) {
  LogCapture logs;
  refuse_daves_events(false);
  auto carol_announcement = elsewhere(carol, {dave.public_key().hex()});
  EXPECT_EQ(ingest(carol_announcement), ProcessResult::saved());
  EXPECT_EQ(logs.matching("DEBUG state event added to purgatory (waiting for git data) event_id=" +
                          dave_state.id.hex())
                .size(),
            1u);
  EXPECT_FALSE(stored(dave_state));
  EXPECT_TRUE(purgatory->has_pending_events("repo"));
  EXPECT_FALSE(index->contains(dave_state.id));
}

TEST_F(SyncPipeline, RefusedRepositoryEventsWithoutIdentifierAreUnrecoverable) {
  LogCapture logs;
  // The first "d" tag decides, even when a later one has a value.
  auto no_value = sign(alice, 30618, {{"d"}, {"d", "repo"}, {"refs/heads/main", std::string(40, 'c')}});
  EXPECT_EQ(ingest(no_value).category().has_value(), true);
  EXPECT_TRUE(index->contains(no_value.id));
  EXPECT_EQ(index->unrecoverable_len(), 1u);
  EXPECT_EQ(index->hot_len(), 0u);
  EXPECT_EQ(logs.count("Synced event missing 'd' tag, tracked as unrecoverable by ID event_id=" + no_value.id.hex()),
            1u);
}

TEST_F(SyncPipeline, OlderReplaceableVersionIsDuplicateWithoutBroadcast) {
  LogCapture logs;
  store(announcement(alice));
  auto newer = sign(alice, 10001, {{"a", coordinate(alice)}}, 500);
  auto older = sign(alice, 10001, {{"a", coordinate(alice)}}, 400);
  EXPECT_EQ(ingest(newer), ProcessResult::saved());
  EXPECT_EQ(ingest(older), ProcessResult::duplicate());
  EXPECT_EQ(counting->calls_for(older.id), 1u);  // the policy took it; the store kept the newer one
  EXPECT_EQ(logs.count("Database retained a newer replaceable event during sync event_id=" + older.id.hex()), 1u);
  EXPECT_EQ(logs.count("Synced event saved and broadcast event_id=" + older.id.hex()), 0u);
}

// A chain of related events, each referencing the one before, the first
// referencing a root that is not stored yet; refused in order, spread over
// three relays (one relay may fill only a quarter of the related index).
std::vector<pn::Event> refused_chain(PipelineFixture& f, const pn::Keys& keys, const pn::Event& root, std::size_t n,
                                     std::function<ProcessResult(const pn::Event&, std::string)> ingest) {
  std::vector<pn::Event> chain;
  pn::EventId previous = root.id;
  for (std::size_t i = 0; i < n; ++i) {
    auto e = *pn::EventBuilder(1, "reply " + std::to_string(i))
                  .tag(pn::Tag{"e", previous.hex()})
                  .created_at(1000 + i)
                  .sign(keys);
    EXPECT_EQ(ingest(e, "wss://r" + std::to_string(i % 3) + ".test"),
              ProcessResult::rejected(RejectionCategory::Restricted));
    previous = e.id;
    chain.push_back(std::move(e));
  }
  (void)f;
  return chain;
}

TEST_F(SyncPipeline, RelatedClosureStopsAfter512AndLeavesTheRestIndexed) {
  LogCapture logs;
  store(announcement(alice));
  auto root = sign(alice, 1, {{"a", coordinate(alice)}}, 900, "root");
  auto chain = refused_chain(*this, bob, root, 600,
                             [&](const pn::Event& e, std::string relay) { return ingest(e, std::move(relay)); });
  ASSERT_EQ(index->related_len(), 600u);

  EXPECT_EQ(ingest(root), ProcessResult::saved());
  EXPECT_EQ(logs.matching("INFO Reprocessed dependency-sensitive related-event closure trigger_event=" + root.id.hex() +
                          " attempted=512 saved=512 remaining=88")
                .size(),
            1u);
  EXPECT_TRUE(stored(chain[511]));
  EXPECT_FALSE(stored(chain[512]));
  for (std::size_t i = 512; i < chain.size(); ++i) EXPECT_TRUE(index->is_dependency_pending(chain[i].id)) << i;
  // Each candidate was put to the policy once more, the rest not again.
  EXPECT_EQ(counting->calls_for(chain[511].id), 2u);
  EXPECT_EQ(counting->calls_for(chain[512].id), 1u);
}

TEST_F(SyncPipeline, CandidateReachedTwiceRunsOnceInOneClosure) {
  LogCapture logs;
  store(announcement(alice));
  auto root = sign(alice, 1, {{"a", coordinate(alice)}}, 900, "root");
  auto a = sign(bob, 1, {{"e", root.id.hex()}}, 901, "a");
  auto b = sign(bob, 1, {{"e", root.id.hex()}}, 902, "b");
  auto c = sign(bob, 1, {{"e", a.id.hex()}, {"e", b.id.hex()}}, 903, "c");
  for (const auto* e : {&a, &b, &c}) EXPECT_EQ(ingest(*e), ProcessResult::rejected(RejectionCategory::Restricted));

  EXPECT_EQ(ingest(root), ProcessResult::saved());
  for (const auto* e : {&a, &b, &c}) {
    EXPECT_TRUE(stored(*e));
    EXPECT_FALSE(index->contains(e->id));
  }
  // One closure (the saved candidates started none of their own), and c
  // was reached through a and b but run once.
  EXPECT_EQ(logs.count("Reprocessed dependency-sensitive related-event closure"), 1u);
  EXPECT_EQ(logs.count("Reprocessed dependency-sensitive related-event closure trigger_event=" + root.id.hex() +
                       " attempted=3 saved=3 remaining=0"),
            1u);
  EXPECT_EQ(counting->calls_for(c.id), 2u);
  EXPECT_EQ(logs.count("Event already exists, skipping event_id=" + c.id.hex()), 0u);
}

// A request recorded while a synced event is judged (say, its deletion in
// the same batch from a peer) may look at the store before the event is
// saved: the pipeline then puts the saved event to the policy again, whose
// answer replaces the save's. Here the policy sees its epoch move during
// every admission and takes the event out again when asked.
class OvertakenPolicy final : public platform::relay::WritePolicy {
 public:
  explicit OvertakenPolicy(corvex::SharedCorvex database) : database_(std::move(database)) {}
  asio::awaitable<platform::relay::PolicyResult> admit_event(const pn::Event&, const asio::ip::tcp::endpoint&) override {
    epoch_.fetch_add(1);
    co_return platform::relay::policy_accept();
  }
  std::uint64_t admission_epoch() const override { return epoch_.load(); }
  std::uint64_t saved_epoch() const override { return epoch_.load(); }
  asio::awaitable<std::optional<platform::relay::PolicyResult>> recheck_saved(const pn::Event& event) override {
    ++rechecks;
    pn::Filter ids;
    ids.add_id(event.id);
    (void)co_await database_->delete_events(std::move(ids));
    co_return platform::relay::policy_refuse("blocked", "this event is deleted");
  }
  std::atomic<int> rechecks{0};

 private:
  corvex::SharedCorvex database_;
  std::atomic<std::uint64_t> epoch_{0};
};

TEST_F(SyncPipeline, AnEventOvertakenByARequestWhileSavedIsTakenOutAgainAndNotDelivered) {
  LogCapture logs;
  auto overtaken = std::make_shared<OvertakenPolicy>(database);
  auto with = handles;
  with.policy = overtaken;
  auto reply = sign(bob, 1, {{"a", coordinate(alice)}}, 100, "deleted meanwhile");
  EXPECT_EQ(ingest(reply, "wss://source.test", with), ProcessResult::tombstoned());
  EXPECT_EQ(overtaken->rechecks.load(), 1);
  EXPECT_FALSE(stored(reply));
  EXPECT_EQ(logs.count("Synced event saved and broadcast event_id=" + reply.id.hex()), 0u);
}

}  // namespace
