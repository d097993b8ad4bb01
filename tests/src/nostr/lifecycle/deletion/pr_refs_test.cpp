/*
 * Checks that deleting a pull request removes its refs/nostr ref from the views of all three
 * owners announcing the identifier, including one the pull request does not tag. The test places
 * the ref in those views and in the author's contributor repository, stores the event, and then
 * sends the author's kind 5 request. The views survive without the ref, while the contributor
 * repository, left with no refs, is removed.
 */
#include <gtest/gtest.h>

#include <map>

#include "src/nostr/lifecycle/lifecycle_tags.hpp"
#include "src/quorl06/paths.hpp"
#include "tests/src/nostr/lifecycle/deletion/deletion_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using vesk::nostr::lifecycle::deletion::DeletionPolicy;
using vesk::testing::git;

class PrRefsTest : public vesk::testing::DeletionFixture {
 protected:
  bool has_ref(const fs::path& repo, const std::string& ref) {
    return vesk::git::get_ref_commit(repo, ref).has_value();
  }
};

TEST_F(PrRefsTest, DeletedPullRequestLosesItsRefInEveryRepositoryAndItsEmptiedContributorRepository) {
  Keys carol = Keys::generate();
  Keys dave = Keys::generate();
  for (const auto* owner : {&alice, &bob, &dave}) put(announcement(*owner, "repo"));
  // Each view's ref points at a commit of its own: the views need not
  // share objects.
  std::map<const Keys*, std::string> tips;
  for (const auto* owner : {&alice, &bob, &dave}) tips[owner] = make_view(*owner, "repo").back();
  const auto commit = tips[&alice];  // dave's is announced, not tagged by the pull request

  const auto prs = *vesk::quorl06::paths::prs_repo_path(git_root, carol.public_key(), "repo");
  fs::create_directories(prs.parent_path());
  // A bare repository has no work tree, so the commit is built from blob to tree to commit. No
  // branch is made, which leaves the pull request's ref as the only one.
  git(dir.path, {"init", "--bare", "--quiet", prs.string()});
  auto blob = git(prs, {"hash-object", "-w", "--stdin"}, std::string("pr\n"));
  auto tree = git(prs, {"mktree"}, "100644 blob " + blob + "\tpr\n");
  const auto pr_commit = git(prs, {"commit-tree", tree, "-m", "pr"});

  const auto pr = sign(carol, 1618,
                       {{"a", "30617:" + alice.public_key().hex() + ":repo"},
                        {"a", "30617:" + bob.public_key().hex() + ":repo"},
                        {"clone", "https://relay.test/prs/" + npub(carol) + "/repo.git"},
                        {"c", commit}},
                       100);
  const std::string ref = "refs/nostr/" + pr.id.hex();
  for (const auto* owner : {&alice, &bob, &dave}) git(view_path(*owner, "repo"), {"update-ref", ref, tips[owner]});
  git(prs, {"update-ref", ref, pr_commit});
  put(pr);

  // The pull request tags alice and then bob; alice's coordinate is the primary one, and the held
  // record must carry the same.
  auto scope = DeletionPolicy::pr_event_primary_announcement_scope(pr);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->coordinate, "30617:" + alice.public_key().hex() + ":repo");

  EXPECT_EQ(handle(sign(carol, 5, {{"e", pr.id.hex()}}, 200)), "accept");
  EXPECT_FALSE(stored(pr));
  for (const auto* owner : {&alice, &bob, &dave}) {
    EXPECT_FALSE(has_ref(view_path(*owner, "repo"), ref));
    EXPECT_TRUE(fs::exists(view_path(*owner, "repo") / "HEAD"));  // a normal repository stays
  }
  EXPECT_FALSE(fs::exists(prs));
  // The directory above it held nothing else and goes too.
  EXPECT_FALSE(fs::exists(prs.parent_path()));
  // The held record names the primary announcement.
  auto records = records_for(pr);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(vesk::nostr::lifecycle::tag_value(records[0], "a"), scope->coordinate);
}

}  // namespace
