/*
 * Checks copying commits between bare repositories, first for a whole state, then for one commit,
 * then together with the refs of pull requests. Copying moves objects alone, and writing a ref is
 * a separate step, so the tests look at objects and refs apart. The last group builds its owners
 * from announcements: the tag of a pull request leads to a maintainer, and from there to the
 * owners whose repositories should receive the ref.
 */
#include "src/promotion/copy.hpp"

#include <gtest/gtest.h>

#include "src/git/commands.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "sync_fixture.hpp"

using namespace sync_test;
namespace gs = vesk::git::sync;
namespace auth = vesk::git::authorization;

TEST(CopyMissingOids, FetchesOnlyWhatTheTargetLacks) {
  TempDir dir;
  auto source = dir.path / "src.git", target = dir.path / "dst.git";
  init_bare(source);
  init_bare(target);
  auto c1 = make_commit(source, "one");
  auto c2 = make_commit(source, "two", c1);
  // Has no parent, so it cannot be reached from c2 and has to be fetched on its own account.
  auto tagc = make_commit(source, "tagged");
  auto author = pn::Keys::generate();
  // The symbolic value is no object id; the copy must pass over it for the call to succeed.
  auto s = state(author, "repo",
                 {{"refs/heads/main", c2}, {"refs/heads/sym", "ref: refs/heads/main"}, {"refs/tags/v1", tagc}});

  ASSERT_TRUE(gs::copy_missing_oids_between_repos(source, target, s));
  EXPECT_TRUE(has_object(target, c2));
  EXPECT_TRUE(has_object(target, c1));  // history comes along
  EXPECT_TRUE(has_object(target, tagc));
  EXPECT_EQ(vesk::git::list_refs(target)->size(), 0u);  // objects only, no refs

  // Everything present: nothing runs, so even an unusable source is fine.
  EXPECT_TRUE(gs::copy_missing_oids_between_repos(dir.path / "\xff", target, s));
  // A missing commit that has to be fetched from it is refused before git runs.
  auto more = state(author, "repo", {{"refs/heads/main", make_commit(source, "three", c2)}});
  auto bad = gs::copy_missing_oids_between_repos(dir.path / "\xff", target, more);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid source path");
}

TEST(CopyMissingOids, StopsAtTheFirstFailedFetch) {
  TempDir dir;
  auto source = dir.path / "src.git", target = dir.path / "dst.git";
  init_bare(source);
  init_bare(target);
  const std::string absent(40, 'b');
  auto present = make_commit(source, "present");
  // a comes before b, so the fetch that fails is tried first. b's commit is there in the source,
  // and its absence from the target afterwards shows that the copy stopped.
  auto s = state(pn::Keys::generate(), "repo", {{"refs/heads/a", absent}, {"refs/heads/b", present}});
  auto r = gs::copy_missing_oids_between_repos(source, target, s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("git fetch failed for commit " + absent + ": ")) << r.error();
  EXPECT_FALSE(has_object(target, present));

  // Values from events that are no object ids never reach git.
  auto option = gs::copy_single_commit_between_repos(source, target, "--upload-pack=touch /tmp/x");
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error(), "Invalid object id: --upload-pack=touch /tmp/x");
}

TEST(CopySingleCommit, IntoAThinViewLandsInTheFamily) {
  TempDir dir;
  vesk::git::storage::LocalGitStorage storage(dir.path);
  auto key = *vesk::git::storage::FamilyKey::sha1("repo");
  auto owner = pn::Keys::generate();
  auto view = owner_repo(dir.path, owner, "repo");
  // Only the parent directory is made here; the view itself is left to create_thin_view.
  fs::create_directories(view.parent_path());
  ASSERT_TRUE(storage.create_thin_view(key, view));
  auto source = dir.path / "prs" / std::string(64, 'a') / "repo.git";
  init_bare(source);
  auto c = make_commit(source, "pr");

  ASSERT_TRUE(gs::copy_single_commit_between_repos(source, view, c));
  // The target was the view, yet the object must also be found in the family repository, so a copy
  // that kept it private to the view would fail here.
  EXPECT_TRUE(has_object(storage.family_repo_path(key), c));
  EXPECT_TRUE(has_object(view, c));
}

struct PrRefSync : ::testing::Test {
  TempDir dir;
  fs::path root = dir.path;
  // Owners a and b list the tagged maintainer m; c does not; d lists m but
  // has no repository on disk.
  pn::Keys m = pn::Keys::generate(), a = pn::Keys::generate(), b = pn::Keys::generate(), c = pn::Keys::generate(),
           d = pn::Keys::generate();
  auth::RepositoryData data;
  fs::path source = root / "prs" / std::string(64, 'f') / "repo.git";
  std::string commit, event_id = std::string(64, '1');
  pn::Event pr;
  void SetUp() override {
    init_bare(source);
    commit = make_commit(source, "pr commit");
    // d and m have announcements but no repository, so the expected counts below come from a and b
    // alone.
    for (auto* k : {&a, &b, &c}) init_bare(owner_repo(root, *k, "repo"));
    data.announcements = {announcement(a, "repo", {m.public_key().hex()}), announcement(b, "repo", {m.public_key().hex()}),
                          announcement(c, "repo"), announcement(d, "repo", {m.public_key().hex()}),
                          // m lists the owners back, which confirms it as their maintainer.
                          announcement(m, "repo",
                                       {a.public_key().hex(), b.public_key().hex(), d.public_key().hex()})};
    pr.tags = {{"a", "30617:" + m.public_key().hex() + ":repo"}};
  }
  std::string ref() const { return "refs/nostr/" + event_id; }
};

TEST_F(PrRefSync, WritesTheRefIntoEveryOwnerThatListsATaggedOwner) {
  // b already has the commit: only the ref is written there.
  auto b_repo = owner_repo(root, b, "repo");
  // Names no destination ref, so git brings the object and leaves no branch behind; the pull
  // request's ref still has to be created.
  git(b_repo, {"fetch", "--quiet", source.string(), commit});
  auto r = gs::sync_pr_refs_to_tagged_owner_repos(source, {{event_id, commit}}, {pr}, data, root, "");
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.repos_synced, 2u);
  EXPECT_EQ(r.refs_created, 2u);
  EXPECT_EQ(ref_of(owner_repo(root, a, "repo"), ref()), commit);
  EXPECT_EQ(ref_of(b_repo, ref()), commit);
  EXPECT_EQ(ref_of(owner_repo(root, c, "repo"), ref()), "");

  // The source's own owner is left to the caller.
  auto again = gs::sync_pr_refs_to_tagged_owner_repos(source, {{event_id, commit}}, {pr}, data, root,
                                                      pn::encode_npub(a.public_key()));
  // With a excluded only b remains. Its ref is already at the commit, so repos_synced counts
  // repositories that are in the right state, not refs newly written.
  EXPECT_EQ(again.repos_synced, 1u);
}

TEST_F(PrRefSync, NothingToDo) {
  pn::Event untagged;
  // The address has a different kind from the 30617 used for announcements, so it leads to no
  // owner.
  untagged.tags = {{"a", "30618:x:repo"}};
  for (const auto& r : {gs::sync_pr_refs_to_tagged_owner_repos(source, {}, {pr}, data, root, ""),
                        gs::sync_pr_refs_to_tagged_owner_repos(source, {{event_id, commit}}, {untagged}, data, root, "")}) {
    EXPECT_EQ(r.repos_synced + r.refs_created, 0u);
    EXPECT_TRUE(r.errors.empty());
  }
}

TEST_F(PrRefSync, AFailedCopyOnlyCostsThatPair) {
  const std::string absent(40, 'c'), other_id(64, '2');
  // Two pairs times two owners make four copies. The absent commit comes first, so the two refs
  // created prove that the work goes on after a failure, and an owner with one good pair still
  // counts as synced.
  auto r = gs::sync_pr_refs_to_tagged_owner_repos(source, {{other_id, absent}, {event_id, commit}}, {pr}, data, root, "");
  EXPECT_EQ(r.errors.size(), 2u);  // the absent commit, once per owner
  for (const auto& e : r.errors) EXPECT_TRUE(e.starts_with("git fetch failed for commit " + absent)) << e;
  EXPECT_EQ(r.repos_synced, 2u);
  EXPECT_EQ(r.refs_created, 2u);
  EXPECT_EQ(ref_of(owner_repo(root, a, "repo"), "refs/nostr/" + other_id), "");
  EXPECT_EQ(ref_of(owner_repo(root, a, "repo"), ref()), commit);
}
