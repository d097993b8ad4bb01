/*
 * Follows state events through the write policy to their three outcomes: refused, held until git
 * data arrives, or applied. The repository sync callbacks are replaced by ones that approve any
 * state, copy nothing and only note which repository was aligned. What decides a case is therefore
 * the stored announcements, the fixture's purgatory and whether the commit exists in a view.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "src/nostr/events/announcement.hpp"
#include "src/nostr/policy/announcement_policy.hpp"
#include "tests/src/nostr/policy/map_policy_fixture.hpp"

namespace {

using namespace vesk::nostr::policy;
using namespace policy_test;
using platform::relay::PolicyAccept;

// Returns the standard output without trailing line ends, or an empty string when the command
// cannot be started. The exit status is dropped, so callers have to judge the text itself.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 256> buf{};
  while (fgets(buf.data(), buf.size(), pipe)) out += buf.data();
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class StatePolicyTest : public MapPolicyFixture {
 protected:
  void SetUp() override {
    MapPolicyFixture::SetUp();
    vesk::git::sync::RepositorySync sync;
    // Every state counts as the newest, so the order between competing states plays no part in
    // these tests.
    sync.is_latest_authorized_state = [](const auto&, const auto&, const auto&) { return true; };
    sync.copy_missing_oids_between_repos = [](const auto&, const auto&, const auto&) {
      return vesk::git::TextResult<void>{};
    };
    // Reports a fixed result without moving a ref; `aligned` is the only trace that the policy got
    // this far.
    sync.align_repository_with_state = [this](const fs::path& repo, const auto&) {
      aligned.push_back(repo);
      return vesk::git::sync::AlignResult{1, 0, 0, true};
    };
    // Comes after the base SetUp, whose database, config and purgatory it uses. No repository
    // rules are passed, so state events reach the policy's own handling.
    policy = Nip34WritePolicy::create(
        {database, config, root.string(), nullptr, nullptr, purgatory, nullptr, nullptr, sync, nullptr});
  }

  // A stored announcement with its (empty) thin view.
  fs::path announce_and_create_view(const nostr::Keys& keys, std::vector<std::string> maintainers = {}) {
    auto event = announce(keys, "repo", 100, true, std::move(maintainers));
    EXPECT_TRUE(rt.block_on(database->save_event(event)).has_value());
    auto parsed = vesk::nostr::events::RepositoryAnnouncement::from_event(event);
    EXPECT_TRUE(AnnouncementPolicy::ensure_bare_repository(root, *parsed).has_value());
    return view(keys, "repo");
  }
  PolicyResult admit(const nostr::Event& e, unsigned short port = 4000) {
    return MapPolicyFixture::admit(policy, e, port);
  }

  std::shared_ptr<Nip34WritePolicy> policy;
  std::vector<fs::path> aligned;
  // Has the length and alphabet of a commit id, but no view contains it.
  const std::string missing = std::string(40, 'a');
};

TEST_F(StatePolicyTest, RefusesWithoutAnnouncementOrAuthorisation) {
  expect_answer(admit(state(alice, missing)), false, "invalid", "no announcement exists for this repository");
  announce_and_create_view(alice);
  expect_answer(admit(state(bob, missing)), false, "restricted", "author not authorized for this repository");
}

TEST_F(StatePolicyTest, HoldsUntilGitDataThenDuplicatesAndExpiredSyncedRefusal) {
  announce_and_create_view(alice);
  auto held = state(alice, missing);
  expect_answer(admit(held), true, "purgatory", "won't be served until git data arrives");
  expect_answer(admit(held), true, "duplicate", "in purgatory");

  // The later time gives a new id; otherwise the event would be answered as a duplicate of the one
  // held above.
  auto expired = state(alice, missing, 300);
  purgatory->expired.insert(expired.id);
  // Port 0 on loopback marks a synced sender, and only there does the earlier expiry lead to a
  // refusal.
  expect_answer(admit(expired, 0), false, "invalid", "previously expired from purgatory without git data");
  // From a client (not synced) the same event is held again.
  expect_answer(admit(expired, 4000), true, "purgatory", "won't be served until git data arrives");
  EXPECT_TRUE(aligned.empty());
}

TEST_F(StatePolicyTest, AppliedWhenCommitsExistInAMaintainersView) {
  // Bob maintains alice's repository (they list each other); his view has
  // the commit.
  announce_and_create_view(alice, {bob.public_key().hex()});
  // Both announcements have to name the other key. Alice's view stays without the commit, so the
  // objects can only be found in bob's.
  auto bob_view = announce_and_create_view(bob, {alice.public_key().hex()});
  // The identity comes from the environment, so the command does not depend on the user's git
  // settings. Error text is merged into the output, where the length check below catches and
  // prints it.
  const std::string commit =
      run("cd '" + bob_view.string() +
          "' && GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t "
          "git commit-tree $(git mktree </dev/null) -m x 2>&1");
  ASSERT_EQ(commit.size(), 40u) << commit;

  EXPECT_TRUE(std::holds_alternative<PolicyAccept>(admit(state(bob, commit))));
  // Applied at once: some view was aligned and nothing was left waiting in the purgatory.
  EXPECT_FALSE(aligned.empty());
  EXPECT_TRUE(purgatory->states.empty());
}

}  // namespace
