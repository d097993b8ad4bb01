#include <gtest/gtest.h>

#include "src/git/commands.hpp"
#include "tests/src/nostr/policy/repository_fixture.hpp"

namespace {

using namespace policy_test;
using vesk::purgatory::PrsPlaceholderScope;

class PrPolicyTest : public RepositoryFixture {
 protected:
  // Alice's repository, announced and stored, with her view.
  void SetUp() override {
    RepositoryFixture::SetUp();
    auto a = announcement(alice);
    store(a);
    alice_view = create_view(a);
    coordinate = "30617:" + alice.public_key().hex() + ":repo";
  }
  nostr::Event pr(const nostr::Keys& author, const std::string& commit, nostr::Tags extra = {},
                  nostr::Kind kind = 1618) {
    nostr::Tags tags{{"a", coordinate}, {"c", commit}};
    tags.insert(tags.end(), extra.begin(), extra.end());
    return sign(author, kind, std::move(tags));
  }
  std::optional<std::string> ref_in(const fs::path& repo, const nostr::Event& event) {
    return vesk::git::get_ref_commit(repo, "refs/nostr/" + event.id.hex());
  }

  fs::path alice_view;
  std::string coordinate;
};

TEST_F(PrPolicyTest, RefusesMalformedEvents) {
  const std::string commit = commit_in(alice_view);
  auto no_c = sign(bob, 1618, {{"a", coordinate}});
  auto bad_c = sign(bob, 1618, {{"a", coordinate}, {"c", "HEAD~1"}});
  auto bad_a = sign(bob, 1619, {{"a", "30617"}, {"c", commit}});
  auto no_repo = sign(bob, 1618, {{"c", commit}});
  auto bad_identifier = sign(bob, 1618, {{"a", "30617:" + alice.public_key().hex() + ":../x"}, {"c", commit}});
  struct Case {
    const char* name;
    const nostr::Event& event;
    std::string prefix, message;
  };
  const std::vector<Case> cases = {
      {"no c tag", no_c, "invalid", "PR event " + no_c.id.hex() + " has no 'c' tag"},
      {"c tag not an object id", bad_c, "invalid", "PR event " + bad_c.id.hex() + " has an invalid commit in its 'c' tag"},
      {"a tag without identifier part", bad_a, "error", "Failed to check git data: Invalid repository reference format"},
      {"no repository", no_repo, "error", "Failed to check git data: No identifier in PR event"},
      {"identifier that is a path", bad_identifier, "error",
       "Failed to check git data: Invalid repository reference format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_answer(admit(c.event), false, c.prefix, c.message);
  }
  EXPECT_TRUE(purgatory.all_prs().empty());
}

TEST_F(PrPolicyTest, AcceptedWhenTheCommitExistsAndTheStaleRefIsReplaced) {
  const std::string commit = commit_in(alice_view, "proposal");
  const std::string other = commit_in(alice_view, "other");
  auto event = pr(bob, commit);
  // A ref left from an earlier push names another commit.
  ASSERT_TRUE(vesk::git::update_ref(alice_view, "refs/nostr/" + event.id.hex(), other));
  expect_accept(admit(event));
  EXPECT_EQ(ref_in(alice_view, event), commit);
  EXPECT_FALSE(held->find_pr(event.id).has_value());
}

TEST_F(PrPolicyTest, HeldUntilPushedThenDuplicateAndSyncedExpiredRefused) {
  const std::string missing(40, 'b');
  auto event = pr(bob, missing);
  expect_answer(admit(event), true, "purgatory", "PR event stored, waiting for git push with commit " + missing);
  ASSERT_TRUE(held->find_pr(event.id).has_value());
  EXPECT_EQ(held->find_pr(event.id)->commit, missing);
  expect_answer(admit(event), true, "duplicate", "in purgatory");
  expect_answer(admit(event, 0), true, "duplicate", "in purgatory");

  auto expired = pr(bob, missing, {}, 1619);
  purgatory.expired_events().insert_or_assign(expired.id, std::chrono::steady_clock::now());
  expect_answer(admit(expired, 0), false, "invalid", "previously expired from purgatory without git data");
  // A client may send it again: it waits once more.
  expect_answer(admit(expired), true, "purgatory", "PR event stored, waiting for git push with commit " + missing);
}

TEST_F(PrPolicyTest, EarlyPushPlaceholderIsTakenOverOrSuperseded) {
  const std::string commit = commit_in(alice_view);
  auto event = pr(bob, commit);
  purgatory.add_standard_pr_placeholder(event.id.hex(), commit, alice.public_key(), "repo");
  ASSERT_TRUE(vesk::git::update_ref(alice_view, "refs/nostr/" + event.id.hex(), commit));
  expect_accept(admit(event));
  EXPECT_FALSE(purgatory.find_pr(event.id.hex()).has_value()) << "the placeholder is gone";

  // A placeholder for another commit does not count; the event waits for
  // its own commit and keeps the refs the push recorded.
  const std::string missing(40, 'c');
  auto waiting = pr(bob, missing);
  purgatory.add_standard_pr_placeholder(waiting.id.hex(), commit, alice.public_key(), "repo");
  expect_answer(admit(waiting), true, "purgatory", "PR event stored, waiting for git push with commit " + missing);
  auto entry = purgatory.find_pr(waiting.id.hex());
  ASSERT_TRUE(entry && entry->event);
  EXPECT_EQ(entry->commit, missing);
  EXPECT_EQ(entry->standard_refs.size(), 1u);
}

TEST_F(PrPolicyTest, ContributorRepositoryPlaceholder) {
  // Bob pushed his proposal to his contributor repository first.
  const fs::path prs = root() / "prs" / bob.public_key().hex() / "repo.git";
  fs::create_directories(prs.parent_path());
  vesk::testing::git(root(), {"init", "--bare", "-q", prs.string()});
  const std::string commit = commit_in(prs, "contribution");
  auto place = [&](const nostr::Event& event, const nostr::PublicKey& submitter) {
    vesk::purgatory::PrPurgatoryEntry entry;
    entry.commit = commit;
    entry.prs_scope = PrsPlaceholderScope{submitter, "repo"};
    entry.expires_at = std::chrono::steady_clock::now() + std::chrono::minutes(30);
    purgatory.hold_pr(event.id.hex(), entry);
    ASSERT_TRUE(vesk::git::update_ref(prs, "refs/nostr/" + event.id.hex(), commit));
  };

  auto matching = pr(bob, commit);
  place(matching, bob.public_key());
  expect_accept(admit(matching));
  EXPECT_EQ(ref_in(prs, matching), commit);
  EXPECT_FALSE(held->find_pr(matching.id).has_value());

  // Someone else's event claiming bob's pushed id: the placeholder and its
  // ref go, and the event waits for its own push.
  auto foreign = pr(alice, commit, {{"t", "other"}});
  place(foreign, bob.public_key());
  expect_answer(admit(foreign), true, "purgatory", "PR event stored, waiting for git push with commit " + commit);
  EXPECT_FALSE(ref_in(prs, foreign).has_value());
  auto entry = held->find_pr(foreign.id);
  ASSERT_TRUE(entry && entry->event);
  EXPECT_FALSE(entry->prs_scope.has_value());
}

TEST_F(PrPolicyTest, ContributorEndpointEventsAreJudgedAsRelatedEvents) {
  config.quorl06_enable = true;
  rebuild();
  const std::string missing(40, 'd');
  const std::string prs_url = "https://relay.test/prs/" + nostr::encode_npub(bob.public_key()) + "/repo.git";
  // Names the stored announcement: accepted without its commit.
  expect_accept(admit(pr(bob, missing, {{"clone", prs_url}})));
  // Names nothing stored: an orphan.
  const std::string orphan_url = "https://relay.test/prs/" + nostr::encode_npub(bob.public_key()) + "/none.git";
  auto orphan = sign(bob, 1618, {{"a", "30617:" + bob.public_key().hex() + ":none"}, {"c", missing}, {"clone", orphan_url}});
  expect_answer(admit(orphan), false, "restricted", "PR event must reference an accepted repository or accepted event");
  // A contributor URL for an identifier that no "a" tag names is no reason
  // to relax: the git-data road.
  auto unnamed = sign(bob, 1618, {{"a", "30617:" + bob.public_key().hex() + ":none"}, {"c", missing}, {"clone", prs_url}});
  expect_answer(admit(unnamed), true, "purgatory", "PR event stored, waiting for git push with commit " + missing);
  // A clone URL elsewhere takes the git-data road.
  auto elsewhere = pr(bob, missing, {{"clone", "https://elsewhere.test/prs/x/repo.git"}});
  expect_answer(admit(elsewhere), true, "purgatory", "PR event stored, waiting for git push with commit " + missing);

  // Bob pushed first: his scoped placeholder would expire and delete the
  // pushed ref, so accepting his event releases it. Another scope's
  // placeholder for the same id cannot fit his event and is discarded.
  auto pushed_first = pr(bob, missing, {{"clone", prs_url}, {"t", "early"}});
  purgatory.add_prs_pr_placeholder(pushed_first.id.hex(), missing, bob.public_key(), "repo");
  expect_accept(admit(pushed_first));
  EXPECT_FALSE(purgatory.find_pr(pushed_first.id.hex()).has_value());
  auto other_scope = pr(bob, missing, {{"clone", prs_url}, {"t", "other"}});
  purgatory.add_prs_pr_placeholder(other_scope.id.hex(), missing, alice.public_key(), "repo");
  expect_accept(admit(other_scope));
  EXPECT_FALSE(purgatory.find_pr(other_scope.id.hex()).has_value());
}

}  // namespace
