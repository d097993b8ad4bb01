// The deletion service behind the policy's seam: kinds 5 and 62 reach their
// handlers, and what a stored request covers is refused before any kind
// rule acts on it.
#include "src/nostr/lifecycle/deletion/deletion_service.hpp"
#include "tests/src/nostr/lifecycle/deletion/deletion_config.hpp"
#include "tests/src/nostr/policy/repository_fixture.hpp"

namespace policy_test {
namespace {

class DeletionRouteTest : public RepositoryFixture {
 protected:
  void SetUp() override {
    config = vesk::testing::deletion_config();
    deletion = vesk::nostr::lifecycle::deletion::DeletionService::create({config, database, held, tombstones, holding});
    rebuild();
  }
  // Nothing is deleted without being held first.
  std::shared_ptr<vesk::nostr::lifecycle::Tombstones> tombstones =
      std::make_shared<vesk::nostr::lifecycle::Tombstones>(vesk::nostr::lifecycle::Tombstones::in_memory());
  std::shared_ptr<vesk::nostr::lifecycle::HoldingStore> holding =
      std::make_shared<vesk::nostr::lifecycle::HoldingStore>(vesk::nostr::lifecycle::HoldingStore::in_memory());
  // The relay stores what the policy accepted.
  void accept_and_store(const nostr::Event& e) {
    expect_accept(admit(e));
    store(e);
  }
};

TEST_F(DeletionRouteTest, RequestsAreAppliedAndGateLaterCopiesBeforeTheirRules) {
  const auto held_announcement = announcement(alice);
  expect_answer(admit(held_announcement), true, "purgatory", "won't be served until git data arrives");
  ASSERT_TRUE(held->has_purgatory_announcement(alice.public_key(), "repo"));

  accept_and_store(sign(alice, 5, {{"a", "30617:" + alice.public_key().hex() + ":repo"}}, 150));
  EXPECT_FALSE(held->has_purgatory_announcement(alice.public_key(), "repo"));
  expect_answer(admit(held_announcement), false, "blocked", "this event is deleted");
  // A newer version is a new announcement.
  expect_answer(admit(announcement(alice, {}, true, 200)), true, "purgatory", "won't be served until git data arrives");

  // Naming no relay, it is stored without action.
  accept_and_store(sign(bob, 62, {}, 299));
  accept_and_store(sign(bob, 62, {{"relay", "wss://relay.test"}}, 300));
  // Refused at the gate: the announcement rule never runs, so no view is made.
  expect_answer(admit(announcement(bob)), false, "blocked", "this pubkey has requested to vanish");
  EXPECT_FALSE(fs::exists(view(bob)));
  expect_answer(admit(state(bob, std::string(40, 'a'))), false, "blocked", "this pubkey has requested to vanish");
}

}  // namespace
}  // namespace policy_test
