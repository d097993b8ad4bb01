// Deletion request processing over in-memory stores, a real purgatory and
// real thin views: the request's lifecycle and retention windows, the
// read-only mode, and what a request may change beyond its own events.
#include <gtest/gtest.h>

#include "src/nostr/policy/purgatory_held_events.hpp"
#include "src/purgatory/purgatory.hpp"
#include "tests/src/nostr/lifecycle/deletion/deletion_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using platform::relay::PolicyAnswer;
using vesk::testing::git;

// Puts a real purgatory behind the deletion service, so that held announcements and states take
// part in what a request removes. Tests look at four places: the main store, the request's
// lifecycle, the purgatory and the repository view on disk.
class RequestsTest : public vesk::testing::DeletionFixture {
 protected:
  // The purgatory is handed over before the base SetUp runs.
  void SetUp() override {
    purgatory = held;
    DeletionFixture::SetUp();
  }
  // Stored as the write policy stores an accepted version.
  void accept(const Event& e) {
    // History is captured before put, while the version about to be superseded can still be found.
    // A test that expects a rollback must store its versions this way; put alone records no
    // history to restore from.
    rt.block_on(service->capture_superseded_replaceable_history(e));
    put(e);
  }
  // The form of an "a" tag value: kind, the owner's public key in hex, and the identifier from the
  // "d" tag.
  std::string coordinate(pn::Kind kind, const Keys& owner, const std::string& id) {
    return std::to_string(kind) + ":" + owner.public_key().hex() + ":" + id;
  }
  std::optional<vesk::nostr::lifecycle::RequestLifecycleRecord> lifecycle(const Event& request) {
    auto found = rt.block_on(tombstones->lifecycle_for_request_result(request.id));
    EXPECT_TRUE(found.has_value());
    return found ? *found : std::nullopt;
  }
  // An empty string means that the gate gave no answer and the event may pass; otherwise the
  // result is the refusal as prefix and message.
  std::string gate(const Event& e) {
    auto r = rt.block_on(service->gate(e));
    if (!r) return "";
    auto& a = std::get<PolicyAnswer>(*r);
    return a.prefix + ": " + a.message;
  }

  // Must stay declared before held: members are initialised in declaration order, and held is
  // created from this one.
  vesk::purgatory::Purgatory real_purgatory{git_root.string()};
  std::shared_ptr<vesk::nostr::policy::PurgatoryHeldEvents> held =
      vesk::nostr::policy::PurgatoryHeldEvents::create(real_purgatory);
};

TEST_F(RequestsTest, ReplaysAreProcessedWhileServedAndAnsweredDuplicateAfterwards) {
  const std::string duplicate =
      "duplicate: deletion request is no longer served; it will be re-served when used to reject an in-scope event";
  // Served for an hour: a replay is processed again.
  const auto note = sign(alice, 1, {}, 100);
  put(note);
  const auto request = sign(alice, 5, {{"e", note.id.hex()}}, 200);
  EXPECT_EQ(handle(request), "accept");
  ASSERT_TRUE(lifecycle(request));
  EXPECT_TRUE(lifecycle(request)->last_used_at) << "it deleted something";
  // Puts the deleted note back, so that its absence after the replay proves that the request was
  // applied a second time and not just acknowledged.
  put(note);
  EXPECT_EQ(handle(request), "accept");
  EXPECT_FALSE(stored(note));

  // Never served once seen, but still gating for an hour.
  config.deletion_request_retention_unused_served_secs = 0;
  config.deletion_request_retention_used_served_after_last_used_secs = 0;
  config.deletion_request_retention_unused_unserved_gating_additional_secs = 3600;
  rebuild();
  const auto other = sign(alice, 1, {{"t", "x"}}, 100);
  const auto unused = sign(alice, 5, {{"e", other.id.hex()}}, 200);
  EXPECT_EQ(handle(unused), "accept");
  EXPECT_FALSE(lifecycle(unused)->last_used_at) << "nothing was stored to delete";
  put(other);
  // Looks at the raw answer, since the text alone does not show that the replay is answered with
  // ok set: the sender is told of a duplicate, not of a rejection.
  auto replay = rt.block_on(service->handle_deletion(unused));
  ASSERT_TRUE(std::holds_alternative<PolicyAnswer>(replay));
  EXPECT_TRUE(std::get<PolicyAnswer>(replay).ok);
  EXPECT_EQ(handle(unused), duplicate);
  EXPECT_TRUE(stored(other)) << "a request past its served window is not applied";

  // The gate refuses the covered event, records the use and serves the
  // request again: now a replay is applied.
  EXPECT_EQ(gate(other), "blocked: this event is deleted");
  ASSERT_TRUE(lifecycle(unused)->last_used_at);
  // The last use is seconds old, so a used window of an hour puts the request back inside its
  // served time, and handling it again now deletes the note.
  config.deletion_request_retention_used_served_after_last_used_secs = 3600;
  rebuild();
  EXPECT_EQ(handle(unused), "accept");
  EXPECT_FALSE(stored(other));
  EXPECT_TRUE(stored(unused)) << "served again: the relay holds the request";

  // Once the gating window has passed too, nothing is refused.
  config.deletion_request_retention_used_served_after_last_used_secs = 0;
  config.deletion_request_retention_used_unserved_gating_additional_secs = 0;
  rebuild();
  EXPECT_EQ(gate(other), "");
}

TEST_F(RequestsTest, DisrespectorModeRecordsAndMarksUsedOnlyWhatItWouldHaveDeleted) {
  config.deletion_request_disrespector = true;
  rebuild();
  const auto note = sign(alice, 1, {}, 100);
  put(note);
  make_view(alice, "repo");
  const auto repo = announcement(alice, "repo");
  put(repo);
  struct Case {
    const char* name;
    pn::Tags tags;
    bool used;
  } cases[] = {
      {"a stored note", {{"e", note.id.hex()}}, true},
      {"an own stored announcement", {{"a", coordinate(30617, alice, "repo")}}, true},
      {"nothing stored", {{"e", std::string(64, '1')}, {"a", coordinate(30617, alice, "none")}}, false},
      {"another author's coordinate", {{"a", coordinate(30617, bob, "repo")}}, false},
  };
  // Each request gets its own second, from 200 to 203, later than the note at 100, so age does not
  // decide that case.
  pn::Timestamp at = 200;
  for (const auto& c : cases) {
    const auto request = sign(alice, 5, c.tags, at++);
    EXPECT_EQ(handle(request), "accept") << c.name;
    auto record = lifecycle(request);
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(record->classification, vesk::nostr::lifecycle::RequestClassification::Disrespector) << c.name;
    EXPECT_EQ(record->last_used_at.has_value(), c.used) << c.name;
  }
  EXPECT_TRUE(stored(note));
  EXPECT_TRUE(stored(repo));
  EXPECT_TRUE(fs::exists(view_path(alice, "repo")));
  // Two of the requests above were marked used, one of them naming this very note, and still the
  // gate lets it through in this mode.
  EXPECT_EQ(gate(note), "");
}

// An own coordinate naming another owner's identifier changes nothing of
// that owner's: no repository of theirs goes, whatever states it has.
TEST_F(RequestsTest, ARequestNeverReachesAnotherOwnersRepository) {
  make_view(bob, "victim");
  const auto victims = announcement(bob, "victim");
  const auto issue = sign(bob, 1621, {{"a", coordinate(30617, bob, "victim")}}, 150);
  put(victims);
  put(issue);
  // Both repository kinds are named under the requester's own key. Only the identifier matches the
  // other owner's repository, so a lookup that ignored the owner would find it.
  const auto request = sign(alice, 5,
                            {{"a", coordinate(30617, alice, "victim")}, {"a", coordinate(30618, alice, "victim")}}, 200);
  EXPECT_EQ(handle(request), "accept");
  EXPECT_TRUE(stored(victims));
  EXPECT_TRUE(stored(issue));
  EXPECT_TRUE(fs::exists(view_path(bob, "victim") / "HEAD"));
  // The repository must not be moved aside either: being pushed into purgatory would take it out
  // of service as surely as deletion.
  EXPECT_FALSE(held->has_purgatory_announcement(bob.public_key(), "victim"));
}

TEST_F(RequestsTest, DeletingTheOnlyStateMovesTheOwnRepositoryToPurgatoryEmpty) {
  const auto commits = make_view(alice, "repo");
  const auto repo = announcement(alice, "repo");
  accept(repo);
  // The state names a real commit of the view, and it is the only state the announcement has.
  // Deleting it leaves nothing that says what the repository should serve.
  const auto only = state(alice, "repo", commits[0], 150);
  accept(only);
  EXPECT_EQ(handle(sign(alice, 5, {{"e", only.id.hex()}}, 200)), "accept");
  EXPECT_FALSE(stored(only));
  EXPECT_FALSE(stored(repo));
  EXPECT_TRUE(held->has_purgatory_announcement(alice.public_key(), "repo"));
  const auto view = view_path(alice, "repo");
  ASSERT_TRUE(fs::exists(view / "HEAD"));
  // The bare repository itself stays, as the HEAD check shows; only its refs are gone.
  EXPECT_EQ(git(view, {"for-each-ref"}), "") << "an empty view";
  EXPECT_EQ(records_for(repo).size(), 1u);

  // A newer version its owner sent meanwhile, held for its git data, stays
  // what the purgatory holds: the stored one moved there does not replace it.
  const auto other = make_view(alice, "other");
  const auto stored_version = announcement(alice, "other", 100);
  accept(stored_version);
  const auto other_state = state(alice, "other", other[0], 150);
  accept(other_state);
  // Newer (180) than the stored announcement (100) and held beside it. Moving the stored one into
  // purgatory would meet this entry under the same owner and identifier.
  const auto newer = sign(alice, 30617, {{"d", "other"}, {"name", "newer"}}, 180);
  held->add_announcement(newer, "other", alice.public_key(), view_path(alice, "other"), {});
  EXPECT_EQ(handle(sign(alice, 5, {{"e", other_state.id.hex()}}, 200)), "accept");
  EXPECT_FALSE(stored(stored_version));
  auto kept = held->find_announcement(alice.public_key(), "other");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->event.id, newer.id);
}

TEST_F(RequestsTest, ARolledBackAnnouncementKeepsItsRepository) {
  make_view(alice, "repo");
  const auto first = announcement(alice, "repo", 100);
  const auto second = sign(alice, 30617, {{"d", "repo"}, {"name", "second"}}, 150);
  accept(first);
  accept(second);
  // Names only the second version by id. The first, captured as history when the second was
  // accepted, comes back and still needs the repository.
  EXPECT_EQ(handle(sign(alice, 5, {{"e", second.id.hex()}}, 200)), "accept");
  EXPECT_TRUE(stored(first));
  EXPECT_TRUE(fs::exists(view_path(alice, "repo") / "HEAD")) << "the restored version serves it";

  // The same request also naming the coordinate deletes every version up
  // to it: nothing is restored, and the repository goes.
  const auto third = sign(alice, 30617, {{"d", "repo"}, {"name", "third"}}, 250);
  accept(third);
  // The id alone would roll back to the version of 100. The coordinate covers versions up to the
  // request's time of 300, so both 100 and 250 fall under it and no version is left to restore.
  EXPECT_EQ(handle(sign(alice, 5, {{"e", third.id.hex()}, {"a", coordinate(30617, alice, "repo")}}, 300)), "accept");
  EXPECT_FALSE(stored(first));
  EXPECT_FALSE(stored(third));
  EXPECT_FALSE(fs::exists(view_path(alice, "repo")));
}

TEST_F(RequestsTest, EvictingAHeldVersionKeepsTheRepositoryAStoredVersionServes) {
  make_view(alice, "repo");
  const auto served = announcement(alice, "repo", 100);
  put(served);
  const auto newer = sign(alice, 30617, {{"d", "repo"}, {"name", "newer"}}, 150);
  held->add_announcement(newer, "repo", alice.public_key(), view_path(alice, "repo"), {});
  // The commit id is made up, so this state can only wait in purgatory.
  const auto held_state = state(alice, "repo", std::string(40, 'a'), 150);
  held->add_state(held_state, "repo", alice.public_key(), vesk::nostr::policy::HeldEventSource::Direct);

  // Naming the same id twice must have the same effect as naming it once: the second tag finds the
  // entry already gone.
  const auto request = sign(alice, 5, {{"e", newer.id.hex()}, {"e", newer.id.hex()}}, 200);
  EXPECT_EQ(handle(request), "accept");
  EXPECT_FALSE(held->has_purgatory_announcement(alice.public_key(), "repo"));
  // The request named only the announcement, but the state held for the same owner and identifier
  // goes with it.
  EXPECT_FALSE(held->has_state("repo", held_state.id));
  EXPECT_TRUE(fs::exists(view_path(alice, "repo") / "HEAD"));
  EXPECT_TRUE(stored(served));
  EXPECT_TRUE(lifecycle(request)->last_used_at) << "held entries were removed";

  // Without a stored version the bare repository goes with the entry.
  make_view(bob, "solo");
  const auto solo = announcement(bob, "solo");
  // Held but never stored, so once the entry is evicted no version is left that needs the view.
  held->add_announcement(solo, "solo", bob.public_key(), view_path(bob, "solo"), {});
  EXPECT_EQ(handle(sign(bob, 5, {{"a", coordinate(30617, bob, "solo")}}, 200)), "accept");
  EXPECT_FALSE(fs::exists(view_path(bob, "solo")));
}

}  // namespace

namespace {

TEST_F(RequestsTest, TheReadOnlyCheckSeesHeldAnnouncementsAndStatesButNotPullRequests) {
  const auto repo = announcement(alice, "repo", 150);
  held->add_announcement(repo, "repo", alice.public_key(), view_path(alice, "repo"), {});
  const auto held_state = state(alice, "other", std::string(40, 'a'), 150);
  held->add_state(held_state, "other", alice.public_key(), vesk::nostr::policy::HeldEventSource::Direct);
  const auto pr = sign(alice, 1618, {{"c", std::string(40, 'b')}}, 150);
  held->add_pr(pr, std::string(40, 'b'), vesk::nostr::policy::HeldEventSource::Direct);
  struct Case {
    const char* name;
    const Keys* author;
    pn::Tags tags;
    pn::Timestamp at;
    bool hit;
  } cases[] = {
      {"the held announcement by id", &alice, {{"e", repo.id.hex()}}, 200, true},
      {"the held state by id", &alice, {{"e", held_state.id.hex()}}, 200, true},
      {"the state's coordinate", &alice, {{"a", coordinate(30618, alice, "other")}}, 200, true},
      {"the announcement's coordinate", &alice, {{"a", coordinate(30617, alice, "repo")}}, 200, true},
      {"a coordinate older than the announcement", &alice, {{"a", coordinate(30617, alice, "repo")}}, 100, false},
      {"another author's request", &bob, {{"e", repo.id.hex()}, {"a", coordinate(30617, alice, "repo")}}, 200, false},
      {"a held pull request", &alice, {{"e", pr.id.hex()}}, 200, false},
  };
  // The cases share one set of held entries, so the check must not remove what it finds: the first
  // row matches the announcement by id, and a later row still expects it by coordinate. The row at
  // 100 misses because the announcement dates from 150, and a coordinate reaches no version newer
  // than the request.
  for (const auto& c : cases)
    EXPECT_EQ(service->policy().purgatory_target_would_be_removed(sign(*c.author, 5, c.tags, c.at)), c.hit) << c.name;
}

}  // namespace

TEST_F(RequestsTest, OnlyCoordinatesThatNameSomethingAreLockedAndDeleted) {
  // Each of alice's identifiers has one kind of thing, or nothing.
  fs::create_directories(view_path(alice, "folder"));
  // The view path given does not exist, so only the purgatory entry can make this identifier
  // count.
  held->add_announcement(announcement(alice, "held", 150), "held", alice.public_key(), view_path(alice, "absent"), {});
  const auto stored_state = state(alice, "state", std::string(40, 'a'), 150);
  put(stored_state);
  put(announcement(alice, "announced", 150));
  make_view(bob, "bobs");
  auto& locks = *service->policy().context().repository_lifecycle;
  // Holding this guard is the only thing that makes "locked" exist. A repository someone is using
  // counts as named, so that a deletion does not pass by work in progress.
  auto in_use = rt.block_on(locks.read_repository({alice.public_key().hex(), "locked"}));

  struct Case {
    std::string coordinate;
    bool named;
  };
  const std::vector<Case> cases = {
      {coordinate(30617, alice, "folder"), true},    {coordinate(30618, alice, "folder"), true},
      {coordinate(30617, alice, "held"), true},      {coordinate(30618, alice, "state"), true},
      {coordinate(30617, alice, "announced"), true}, {coordinate(30617, alice, "locked"), true},
      {coordinate(30617, alice, "nothing"), false},  {coordinate(30618, alice, "nothing-either"), false},
      {coordinate(30617, bob, "bobs"), false},       {coordinate(30023, alice, "folder"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coordinate);
    const auto request = sign(alice, 5, {{"a", c.coordinate}}, 200);
    // Asks which repositories the request would lock, without handling it, so the rows do not
    // affect one another. Bob's coordinate gives none although his view exists, because alice
    // signs the request.
    const auto named = rt.block_on(service->policy().coordinate_repositories(request));
    EXPECT_EQ(named.size(), c.named ? 1u : 0u);
  }

  // A request over all of them deletes what there is; the names of nothing
  // leave no lock behind.
  pn::Tags all;
  for (const auto& c : cases) all.push_back({"a", c.coordinate});
  // The read guard is dropped before the combined request runs; otherwise handle would meet a lock
  // held by this same thread, and the entry would still count at the end.
  in_use = {};
  EXPECT_EQ(handle(sign(alice, 5, std::move(all), 200)), "accept");
  EXPECT_FALSE(stored(stored_state));
  EXPECT_FALSE(held->has_purgatory_announcement(alice.public_key(), "held"));
  EXPECT_TRUE(fs::exists(view_path(bob, "bobs") / "HEAD"));
  // Lock entries must go away after use. If each named coordinate left one, requests full of
  // invented identifiers would make the table grow without end.
  EXPECT_EQ(locks.size(), 0u);
}
