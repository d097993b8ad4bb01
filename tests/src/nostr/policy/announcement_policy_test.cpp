/*
 * Runs repository announcements through Nip34WritePolicy and checks the answer, the entry held in
 * purgatory and the view directory on disk. An admit call returns either PolicyAccept or a
 * PolicyAnswer; being held is the second kind, with ok true and prefix "purgatory", so a true
 * answer doesn't mean accepted. Tests put earlier versions in the database with store, since what
 * the policy decides depends on them. make_policy passes on config and private_member as they are
 * at that moment, so a test sets them first.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tests/src/nostr/policy/map_policy_fixture.hpp"

namespace {

using namespace vesk::nostr::policy;
using namespace policy_test;
using platform::relay::PolicyAccept;

class AnnouncementPolicyTest : public MapPolicyFixture {
 protected:
  std::shared_ptr<Nip34WritePolicy> make_policy() {
    return Nip34WritePolicy::create(
        {database, config, root.string(), nullptr, nullptr, purgatory, nullptr, private_member});
  }

  // Empty means no membership check: the tests that leave it unset still have alice's
  // announcements held or accepted.
  std::function<bool(const nostr::PublicKey&)> private_member;
  nostr::Keys carol = nostr::Keys::generate();
};

TEST_F(AnnouncementPolicyTest, FirstAnnouncementIsHeldWithItsViewCreated) {
  auto policy = make_policy();
  auto first = announce(alice, "repo", 100, true);
  expect_answer(admit(policy, first), true, "purgatory", "won't be served until git data arrives");
  EXPECT_TRUE(fs::exists(view(alice, "repo") / "HEAD"));
  EXPECT_TRUE(purgatory->has_purgatory_announcement(alice.public_key(), "repo"));

  // A newer version while the first is held replaces it and extends the
  // expiry of the held state events too.
  purgatory->states["repo"] = {first.id};
  auto second = announce(alice, "repo", 200, true);
  expect_answer(admit(policy, second), true, "purgatory", "won't be served until git data arrives");
  EXPECT_EQ(purgatory->find_announcement(alice.public_key(), "repo")->event.id, second.id);
  // One extension over both calls, because no state was held yet when the first announcement came
  // in.
  EXPECT_EQ(purgatory->states_extended, 1);
}

TEST_F(AnnouncementPolicyTest, StoredVersionWithSameMaintainersIsAcceptedAtOnce) {
  auto policy = make_policy();
  const auto b = bob.public_key().hex(), c = carol.public_key().hex();
  store(announce(alice, "repo", 100, true, {b, c}));
  // Maintainers compare as a set: {c, b, b} matches the stored {b, c}, so neither order nor a
  // repeated key sends the new version to purgatory.
  EXPECT_TRUE(std::holds_alternative<PolicyAccept>(admit(policy, announce(alice, "repo", 200, true, {c, b, b}))));
  EXPECT_TRUE(fs::exists(view(alice, "repo")));
  // Adding a maintainer goes through purgatory.
  expect_answer(admit(policy, announce(alice, "repo", 300, true, {b, c, alice.public_key().hex(), nostr::Keys::generate().public_key().hex()})), true,
                "purgatory", "won't be served until git data arrives");
}

TEST_F(AnnouncementPolicyTest, DroppingTheServiceClearsTheHeldEntryButNeverAServedView) {
  auto policy = make_policy();
  const std::string refusal_prefix = "Announcement must list service";

  // Only held: the held entry and its view go.
  expect_answer(admit(policy, announce(alice, "held", 100, true)), true, "purgatory",
                "won't be served until git data arrives");
  auto dropped = admit(policy, announce(alice, "held", 200, false));
  ASSERT_TRUE(std::holds_alternative<PolicyAnswer>(dropped));
  EXPECT_EQ(std::get<PolicyAnswer>(dropped).prefix, "invalid");
  // Only the start of the message is checked, so the wording after it may vary.
  EXPECT_TRUE(std::get<PolicyAnswer>(dropped).message.starts_with(refusal_prefix));
  EXPECT_FALSE(purgatory->has_purgatory_announcement(alice.public_key(), "held"));
  EXPECT_FALSE(fs::exists(view(alice, "held")));

  // A stored version still serves the view: it stays.
  store(announce(alice, "served", 100, true));
  // Adding bob makes the maintainers differ from the stored version, which gets this one held.
  // Without him it would be accepted at once, and there would be no held entry for the refusal to
  // clear.
  expect_answer(admit(policy, announce(alice, "served", 150, true, {bob.public_key().hex()})), true, "purgatory",
                "won't be served until git data arrives");
  ASSERT_TRUE(fs::exists(view(alice, "served")));
  auto refused = admit(policy, announce(alice, "served", 200, false));
  ASSERT_TRUE(std::holds_alternative<PolicyAnswer>(refused));
  EXPECT_EQ(std::get<PolicyAnswer>(refused).prefix, "invalid");
  // The held entry goes in this case too; only the view is spared.
  EXPECT_FALSE(purgatory->has_purgatory_announcement(alice.public_key(), "served"));
  EXPECT_TRUE(fs::exists(view(alice, "served") / "HEAD"));
}

TEST_F(AnnouncementPolicyTest, ListedMaintainerIsAcceptedAndSavedUnlessAnOperatorListRefuses) {
  store(announce(alice, "repo", 100, true, {bob.public_key().hex()}));
  // Bob's announcement leaves out the service, which alone would be refused. It passes because
  // alice's stored version lists him.
  auto bobs = announce(bob, "repo", 150, false);
  EXPECT_TRUE(std::holds_alternative<PolicyAccept>(admit(make_policy(), bobs)));
  // The test never stores this event itself, so finding it shows that the policy saved it.
  EXPECT_EQ(rt.block_on(database->check_id(bobs.id)).value(), corvex::DatabaseEventStatus::Stored);

  // Not listed by anyone: refused with the validation message.
  auto carols = admit(make_policy(), announce(carol, "repo", 150, false));
  ASSERT_TRUE(std::holds_alternative<PolicyAnswer>(carols));
  EXPECT_EQ(std::get<PolicyAnswer>(carols).prefix, "invalid");

  // The operator blocked bob's repository: being a maintainer elsewhere
  // does not get past the list.
  config.repository_blacklist = nostr::encode_npub(bob.public_key()) + "/repo";
  // Alice's stored version still lists bob, so the blacklist is what turns the earlier acceptance
  // into a refusal.
  auto blocked = admit(make_policy(), announce(bob, "repo", 160, false));
  ASSERT_TRUE(std::holds_alternative<PolicyAnswer>(blocked));
  EXPECT_EQ(std::get<PolicyAnswer>(blocked).prefix, "invalid");
}

TEST_F(AnnouncementPolicyTest, PrivateModeRefusesNonMembers) {
  // The init capture copies bob's key into the function, so it doesn't refer back to the fixture.
  private_member = [bob = bob.public_key()](const nostr::PublicKey& k) { return k == bob; };
  expect_answer(admit(make_policy(), announce(alice, "repo", 100, true)), false, "invalid",
                "Announcement author is not authorized on this private service");
  // Membership only opens the door: a member's first announcement is still held until git data
  // arrives.
  expect_answer(admit(make_policy(), announce(bob, "repo", 100, true)), true, "purgatory",
                "won't be served until git data arrives");
}

}  // namespace
