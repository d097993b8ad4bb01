#include <gtest/gtest.h>

#include "tests/src/nostr/policy/repository_fixture.hpp"

namespace {

using namespace policy_test;

class ReevaluationTest : public RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    // Alice's stored repository names bob as a maintainer.
    auto a = announcement(alice, {bob.public_key().hex()});
    store(a);
    alice_view = create_view(a);
  }
  std::optional<std::string> main_of(const fs::path& repo) { return vesk::git::get_ref_commit(repo, "refs/heads/main"); }

  fs::path alice_view;
};

TEST_F(ReevaluationTest, HeldStateIsAppliedAndStoredWhenAMaintainerAnnouncementArrives) {
  const std::string commit = commit_in(alice_view);
  // Bob's state, held before its objects (bob is not yet a confirmed
  // maintainer, so admission alone would refuse it).
  auto bob_state = state(bob, std::string(40, 'e'));
  held->add_state(bob_state, "repo", bob.public_key(), vesk::nostr::policy::HeldEventSource::Direct);
  // A second held state whose objects exist by the time bob announces.
  auto ready = state(bob, commit, 300);
  held->add_state(ready, "repo", bob.public_key(), vesk::nostr::policy::HeldEventSource::Direct);

  // Bob's own announcement does not list this relay; alice's lists him
  // and his lists her back.
  auto bob_announcement = announcement(bob, {alice.public_key().hex()}, false);
  expect_accept(admit(bob_announcement));
  EXPECT_TRUE(stored(bob_announcement)) << "saved before the call returned";

  EXPECT_TRUE(stored(ready));
  EXPECT_EQ(main_of(alice_view), commit);
  EXPECT_FALSE(stored(bob_state));
  const auto still_held = held->state_events("repo");
  ASSERT_EQ(still_held.size(), 1u) << "only the applied entry left purgatory";
  EXPECT_EQ(still_held[0].id, bob_state.id);
}

TEST_F(ReevaluationTest, HeldEntriesThatCannotBeAppliedStayHeldOnce) {
  auto carol = nostr::Keys::generate();
  auto unauthorised = state(carol, std::string(40, 'f'));
  auto missing = state(bob, std::string(40, 'e'));
  held->add_state(unauthorised, "repo", carol.public_key(), vesk::nostr::policy::HeldEventSource::Direct);
  held->add_state(missing, "repo", bob.public_key(), vesk::nostr::policy::HeldEventSource::Synced);
  rt.block_on(policy->check_purgatory_state_events_for_identifier("repo"));
  EXPECT_EQ(held->state_events("repo").size(), 2u);
  EXPECT_FALSE(stored(unauthorised));
  EXPECT_FALSE(stored(missing));
  // Held entries are still duplicates to a sender.
  expect_answer(admit(missing), true, "duplicate", "in purgatory");
}

TEST_F(ReevaluationTest, StoredStateIsReappliedToANewMaintainersViewOnlyWhenNewestAndMissing) {
  const std::string older_commit = commit_in(alice_view, "older");
  const std::string commit = commit_in(alice_view, "newer");
  auto older = state(alice, older_commit, 200);
  auto newest = state(bob, commit, 300);
  store(older);
  store(newest);
  ASSERT_TRUE(vesk::git::update_ref(alice_view, "refs/heads/main", commit));

  // Bob's view (his announcement names alice in turn) exists but has none
  // of the refs yet.
  auto bob_announcement = announcement(bob, {alice.public_key().hex()});
  store(bob_announcement);
  const fs::path bob_view = create_view(bob_announcement);
  ASSERT_FALSE(main_of(bob_view));

  expect_answer(admit(older), true, "duplicate", "already have this event");
  EXPECT_FALSE(main_of(bob_view)) << "a state that a newer one of the maintainers replaced is never re-applied";
  expect_answer(admit(newest), true, "duplicate", "already stored; reapplied to pending maintainer repository");
  EXPECT_EQ(main_of(bob_view), commit);
  expect_answer(admit(newest), true, "duplicate", "already have this event");
}

TEST_F(ReevaluationTest, NewlyHeldAnnouncementReconcilesStoredStates) {
  const std::string commit = commit_in(alice_view);
  auto stored_state = state(alice, commit);
  store(stored_state);
  ASSERT_TRUE(vesk::git::update_ref(alice_view, "refs/heads/main", commit));
  // A maintainer announcement that lists this relay is held; its new view is
  // brought to the stored state at once.
  auto bob_announcement = announcement(bob, {alice.public_key().hex()});
  expect_answer(admit(bob_announcement), true, "purgatory", "won't be served until git data arrives");
  EXPECT_EQ(main_of(view(bob)), commit);
}

}  // namespace
