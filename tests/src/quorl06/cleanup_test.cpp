// Removal of emptied contributor repositories: the start-up sweep over a
// prepared tree, and the locked removal that pushes, purgatory and the
// staging worker use.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../git/git_fixture.hpp"
#include "src/git/staging/maintenance_request.hpp"
#include "src/git/staging/view.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/quorl06/cleanup.hpp"
#include "src/quorl06/receive.hpp"
#include "support/log_capture.hpp"

namespace fs = std::filesystem;
namespace receive = vesk::quorl06::receive;
namespace staging = vesk::git::staging;
using vesk::git::storage::FamilyKey;
using vesk::git::storage::LocalGitStorage;
using vesk::quorl06::cleanup::ScanCounts;
using vesk::quorl06::cleanup::scan_on_startup;
using vesk::testing::git;
using vesk::testing::LogCapture;
using vesk::testing::TempDir;

namespace {

// Sixty-four digits is the length the sweep takes for a submitter key, so each letter gives a
// separate valid directory name; the tests use 63 digits to miss it by one.
std::string hex_key(char c) { return std::string(64, c); }

// A bare repository at `path`; with `with_ref`, one commit under refs/nostr/.
void make_repo(const fs::path& path, bool with_ref) {
  // git starts in the parent directory, so that directory has to exist before init runs.
  fs::create_directories(path.parent_path());
  git(path.parent_path(), {"init", "--bare", "--quiet", path.string()});
  if (!with_ref) return;
  // Plumbing commands build the commit because a bare repository has no working tree. Each one
  // prints the id that the next one needs: blob into tree, tree into commit.
  auto blob = git(path, {"hash-object", "-w", "--stdin"}, std::string("pr\n"));
  auto tree = git(path, {"mktree"}, "100644 blob " + blob + "\tpr.txt\n");
  auto commit = git(path, {"commit-tree", tree, "-m", "pr"});
  // This is the only ref in the repository. No branch is made, so deleting it later leaves a
  // repository with objects but no refs.
  git(path, {"update-ref", "refs/nostr/" + hex_key('e'), commit});
}

// A contributor thin view with a staging record: owing history when
// `owed`, else staged with nothing owed.
void make_staged_view(const LocalGitStorage& storage, const fs::path& view, bool owed) {
  // The ASSERT_ macros need a function returning void, and a failure here ends this helper only,
  // not the test that called it.
  auto key = *FamilyKey::sha1("demo");
  ASSERT_TRUE(storage.ensure_family(key));
  ASSERT_TRUE(storage.create_thin_view(key, view));
  // The result has two layers, the outcome of the call and the view itself, and both are checked
  // before the double dereference below.
  auto resolved = staging::View::resolve(view);
  ASSERT_TRUE(resolved && *resolved);
  auto rel = (*resolved)->relative_path();
  ASSERT_TRUE(rel);
  staging::Record record{rel->string(), {}, {}};
  // The owed tip is only a ref name and a forty-digit id; no object with that id is written here,
  // so the history stays owed.
  if (owed) record.owed.push_back(staging::Tip::make("refs/heads/main", std::string(40, '1')));
  ASSERT_TRUE((*resolved)->save(record));
}

}  // namespace

// One repository in the tree qualifies for removal. Every other entry differs from it in one
// respect and must survive, so a sweep that drops a check fails on the matching entry.
TEST(ScanOnStartup, RemovesZeroRefRepositoriesAndEmptiedSubmitterDirectories) {
  TempDir dir;
  const fs::path root = dir.path / "git";
  const fs::path prs = root / "prs";
  LocalGitStorage storage(root);
  make_repo(prs / hex_key('a') / "empty.git", false);       // removed, and then its directory
  make_repo(prs / hex_key('b') / "kept.git", true);         // has a ref
  make_staged_view(storage, prs / hex_key('c') / "demo.git", true);  // owes history
  fs::create_directories(prs / "notes" / "x.git");          // not a submitter key
  fs::create_directories(prs / std::string(63, 'd') / "x.git");
  std::ofstream(prs / "plain-file") << "x";                 // not a directory
  fs::create_directories(prs / hex_key('f'));
  // The key is valid and there is no repository inside, but the file keeps the directory from
  // being empty, so it must stay.
  std::ofstream(prs / hex_key('f') / "README") << "not a repository";
  fs::create_directories(prs / hex_key('A') / "x.gi");       // not a repository name

  // Capturing starts after the tree is built, so messages from the setup cannot enter the counts
  // below.
  LogCapture logs;
  const ScanCounts counts = scan_on_startup(root);
  // The first number counts repositories and the second submitter directories: empty.git goes,
  // which leaves its parent with nothing in it, so that goes as well.
  EXPECT_EQ(counts, (ScanCounts{1, 1}));
  EXPECT_FALSE(fs::exists(prs / hex_key('a')));
  EXPECT_TRUE(fs::exists(prs / hex_key('b') / "kept.git"));
  EXPECT_TRUE(fs::exists(prs / hex_key('c') / "demo.git"));
  EXPECT_TRUE(fs::exists(prs / "notes" / "x.git"));
  EXPECT_TRUE(fs::exists(prs / std::string(63, 'd') / "x.git"));
  EXPECT_TRUE(fs::exists(prs / "plain-file"));
  EXPECT_TRUE(fs::exists(prs / hex_key('f') / "README"));
  EXPECT_TRUE(fs::exists(prs / hex_key('A') / "x.gi"));
  EXPECT_TRUE(logs.has_message("/prs/ startup scan: removed 1 zero-ref repo(s) and 1 empty submitter dir(s)"));
  // The two are "notes" and the 63-digit name. The upper-case key passes as hex, and the plain
  // file is not reported with this message.
  EXPECT_EQ(logs.count("/prs/ startup scan: skipping non-hex entry"), 2u);
  EXPECT_TRUE(logs.has_message("/prs/ startup scan: removed zero-ref repo " + (prs / hex_key('a') / "empty.git").string()));

  // A second pass finds nothing.
  EXPECT_EQ(scan_on_startup(root), (ScanCounts{0, 0}));
}

TEST(ScanOnStartup, NeverFollowsASymbolicLinkOutOfTheTree) {
  TempDir dir;
  const fs::path root = dir.path / "git";
  const fs::path outside = dir.path / "elsewhere";
  // The repository has no refs, so a sweep that followed either link below would find it fit for
  // removal.
  make_repo(outside / "victim.git", false);
  fs::create_directories(root / "prs" / hex_key('a'));
  // One link stands in for a submitter directory and the next for a repository, so both levels of
  // the walk are tried.
  fs::create_directory_symlink(outside, root / "prs" / hex_key('b'));
  fs::create_directory_symlink(outside / "victim.git", root / "prs" / hex_key('a') / "link.git");
  // The link stays too: its directory is not empty.
  EXPECT_EQ(scan_on_startup(root), (ScanCounts{0, 0}));
  EXPECT_TRUE(fs::exists(outside / "victim.git" / "HEAD"));
  EXPECT_TRUE(fs::is_symlink(root / "prs" / hex_key('a') / "link.git"));
}

TEST(ScanOnStartup, AMissingTreeIsNothingToCleanUp) {
  TempDir dir;
  LogCapture logs;
  EXPECT_EQ(scan_on_startup(dir.path / "git"), (ScanCounts{0, 0}));
  // The whole list is compared, so a missing tree must log exactly this one message and no summary
  // of removals.
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"/prs/ startup scan: nothing to clean up"});
}

class RemoveIfEmpty : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler is set through a free function and captures this, so it has to be cleared before
    // the fixture is destroyed.
    staging::worker::set_maintenance_handler([this](const fs::path& p) { maintenance.push_back(p); });
  }
  void TearDown() override { staging::worker::set_maintenance_handler(nullptr); }

  TempDir dir;
  // Members are initialised in the order of declaration: root needs dir, and repo needs root.
  fs::path root = dir.path / "git";
  fs::path repo = root / "prs" / hex_key('a') / "demo.git";
  std::shared_ptr<vesk::quorl06::PrsRepoLocks> locks = receive::new_repo_init_locks();
  std::vector<fs::path> maintenance;
};

// The same repository goes through three states: it has a ref, it has none but a push is in
// flight, and it is idle without refs. Only the last allows removal.
TEST_F(RemoveIfEmpty, RemovesOnlyAnIdleRepositoryWithoutRefs) {
  make_repo(repo, true);
  EXPECT_FALSE(receive::remove_prs_repo_if_empty(*locks, root, repo));
  EXPECT_TRUE(fs::exists(repo));

  // Deleting the ref leaves the commit's objects on disk, so emptiness has to be judged by refs
  // and not by objects.
  git(repo, {"update-ref", "-d", "refs/nostr/" + hex_key('e')});
  auto state = receive::path_state(*locks, repo);
  state->in_flight = 1;  // a push between preparation and its end
  EXPECT_FALSE(receive::remove_prs_repo_if_empty(*locks, root, repo));
  EXPECT_TRUE(fs::exists(repo));
  state->in_flight = 0;
  EXPECT_TRUE(receive::remove_prs_repo_if_empty(*locks, root, repo));
  EXPECT_FALSE(fs::exists(repo));
  // Held here, the entry outlives the repository, and other spellings share it.
  EXPECT_EQ(receive::path_state(*locks, root / "prs" / hex_key('a') / "." / "demo.git"), state);
  EXPECT_EQ(receive::path_state(*locks, root / "prs" / hex_key('a') / "demo.git/"), state);
  EXPECT_FALSE(receive::remove_prs_repo_if_empty(*locks, root, repo));  // nothing left to remove
  EXPECT_EQ(locks->size(), 1u);
  // This is the last handle on the state; the registry drops the entry with it, so paths that come
  // and go do not pile up.
  state.reset();
  EXPECT_EQ(locks->size(), 0u) << "an entry nobody holds stays";
  EXPECT_FALSE(locks->contains(repo));
}

TEST_F(RemoveIfEmpty, LeavesPathsOutsideTheContributorTreeUntouched) {
  const fs::path owner_view = root / "npub1owner" / "demo.git";
  make_repo(owner_view, false);
  // The second path starts with prs but leaves it through "..", so a plain prefix comparison would
  // accept it. The third is the tree's own root, not a repository in it.
  for (const fs::path& p : {owner_view, root / "prs" / ".." / "npub1owner" / "demo.git", root / "prs"}) {
    SCOPED_TRACE(p.string());
    EXPECT_FALSE(receive::remove_prs_repo_if_empty(*locks, root, p));
    EXPECT_FALSE(locks->contains(p));
  }
  EXPECT_TRUE(fs::exists(owner_view));
}

TEST_F(RemoveIfEmpty, KeepsStagedRepositoriesAndAsksForMaintenance) {
  LocalGitStorage storage(root);
  make_staged_view(storage, repo, true);
  EXPECT_FALSE(receive::remove_prs_repo_if_empty(*locks, root, repo));
  // A view that still owes history is kept without a request; only the settled one below is
  // reported.
  EXPECT_TRUE(maintenance.empty());

  const fs::path staged = root / "prs" / hex_key('b') / "demo.git";
  make_staged_view(storage, staged, false);
  EXPECT_FALSE(receive::remove_prs_repo_if_empty(*locks, root, staged));
  EXPECT_TRUE(fs::exists(staged));
  ASSERT_EQ(maintenance.size(), 1u);
  EXPECT_EQ(maintenance[0], staged);
}

TEST_F(RemoveIfEmpty, TheCanonicalSpellingOfALinkedRootSharesTheLock) {
  const fs::path real = dir.path / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, root);
  make_repo(repo, false);
  const fs::path canonical = fs::canonical(repo);
  // If both spellings were equal, the rest of the test would prove nothing about links.
  ASSERT_NE(canonical, repo);
  auto state = receive::path_state(*locks, repo);
  state->in_flight = 1;
  // As the staging worker calls it: the view's canonical path.
  receive::PrsPathCleanup cleanup(root, locks);
  // The push was counted under the linked spelling. If the canonical one had a state of its own,
  // its count would be zero and the repository would be deleted during the push.
  EXPECT_FALSE(receive::remove_prs_repo_if_empty(*locks, root, canonical));
  EXPECT_TRUE(fs::exists(repo));
  state->in_flight = 0;
  EXPECT_TRUE(receive::remove_prs_repo_if_empty(*locks, root, canonical));
  EXPECT_FALSE(fs::exists(canonical));
  EXPECT_FALSE(locks->contains(canonical));
}

TEST_F(RemoveIfEmpty, ExpiredRefsAreDeletedAndAnEmptiedRepositoryGoes) {
  receive::PrsPathCleanup cleanup(root, locks);
  make_repo(repo, true);
  const std::string commit = git(repo, {"rev-parse", "refs/nostr/" + hex_key('e')});
  // Both refs point at one commit, so the repository must survive the first deletion and go with
  // the second.
  git(repo, {"update-ref", "refs/nostr/" + hex_key('f'), commit});

  // The result is true although the repository stays, so it tells of the deleted ref and not of a
  // removal.
  ASSERT_TRUE(cleanup.delete_ref_and_remove_if_idle(repo, "refs/nostr/" + hex_key('e')));
  EXPECT_EQ(git(repo, {"for-each-ref", "--format=%(refname)"}), "refs/nostr/" + hex_key('f'));
  ASSERT_TRUE(cleanup.delete_ref_and_remove_if_idle(repo, "refs/nostr/" + hex_key('f')));
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_EQ(locks->size(), 0u);

  const fs::path owner_view = root / "npub1owner" / "demo.git";
  make_repo(owner_view, true);
  EXPECT_FALSE(cleanup.delete_ref_and_remove_if_idle(owner_view, "refs/nostr/" + hex_key('e')));
  // Refusing the path must also leave the ref alone, not just the directory.
  EXPECT_FALSE(git(owner_view, {"for-each-ref"}).empty());
}
