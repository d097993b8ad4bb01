// The policy's git-data services with the real promotion pass: objects a
// state copies into a view promote what was held for that view.
#include "src/git/commands.hpp"
#include "src/nostr/policy/git_data_services.hpp"
#include "src/promotion/repository_sync.hpp"
#include "tests/src/nostr/policy/repository_fixture.hpp"

namespace policy_test {
namespace {

using vesk::nostr::policy::Nip34WritePolicy;

class GitDataServicesTest : public RepositoryFixture {
 protected:
  void SetUp() override {
    config.domain = "relay.test";
    Nip34WritePolicy::Dependencies deps;
    deps.database = database;
    deps.config = config;
    deps.git_data_path = root().string();
    deps.purgatory = held;
    deps.repository_sync = vesk::git::sync::make_repository_sync();
    auto slot = std::make_shared<std::weak_ptr<Nip34WritePolicy>>();
    vesk::nostr::policy::install_git_data_services(deps, slot, purgatory);
    policy = Nip34WritePolicy::create(std::move(deps));
    *slot = policy;
  }
};

TEST_F(GitDataServicesTest, AStateCopyPromotesTheAnnouncementHeldForTheReceivingView) {
  // Bob's accepted repository has the commit; alice's announcement (they
  // list each other) waits in purgatory with an empty view.
  const auto bobs = announcement(bob, {alice.public_key().hex()});
  store(bobs);
  const auto commit = commit_in(create_view(bobs));
  const auto alices = announcement(alice, {bob.public_key().hex()});
  expect_answer(admit(alices), true, "purgatory", "won't be served until git data arrives");
  ASSERT_FALSE(vesk::git::oid_exists(view(alice), commit));

  expect_accept(admit(state(bob, commit)));
  EXPECT_TRUE(vesk::git::oid_exists(view(alice), commit));
  EXPECT_TRUE(stored(alices));
  EXPECT_FALSE(held->has_purgatory_announcement(alice.public_key(), "repo"));
}

TEST_F(GitDataServicesTest, ServicesDoNothingOnceThePolicyIsGone) {
  auto slot = std::make_shared<std::weak_ptr<Nip34WritePolicy>>();
  Nip34WritePolicy::Dependencies deps;
  deps.database = database;
  deps.git_data_path = root().string();
  vesk::nostr::policy::install_git_data_services(deps, slot, purgatory);
  const auto alices = announcement(alice);
  held->add_announcement(alices, "repo", alice.public_key(), view(alice), {});
  rt.block_on(deps.newly_available({view(alice)}));
  EXPECT_TRUE(held->has_purgatory_announcement(alice.public_key(), "repo"));
  EXPECT_FALSE(stored(alices));
}

}  // namespace
}  // namespace policy_test
