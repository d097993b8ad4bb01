/*
 * Checks the directory layout LocalGitStorage keeps: bare family repositories that hold objects,
 * and thin views that borrow those objects through an alternates file while keeping refs of their
 * own. A FamilyKey, made of object format and identifier, decides where a family lies, and
 * creating a view brings its family into being first if needed. The tests compare what the storage
 * reports with what stock git says about the same directories. They also cover refusals, repeated
 * and racing creation, and a data directory that was renamed, linked or copied, where the absolute
 * paths inside the views no longer fit.
 */
#include "src/git/storage/local_git_storage.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "git_fixture.hpp"
#include "src/git/commands.hpp"
#include "src/git/storage/data_home.hpp"
#include "src/git/history.hpp"

using namespace vesk::git::storage;
using vesk::testing::git;
using vesk::testing::SampleRepo;
using vesk::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Reads in binary so that line endings compare byte for byte. A file that cannot be opened reads
// as an empty string, which fails a comparison with real content instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Dereferences the result unchecked, so it is only for identifiers that FamilyKey::make accepts.
// The tests of refused identifiers call make or sha1 themselves.
FamilyKey key(std::string id, ObjectFormat f = ObjectFormat::Sha1) { return *FamilyKey::make(f, std::move(id)); }

// Lists entries that creation under a temporary name would leave behind if it did not finish or
// clean up. A directory that cannot be opened gives an empty list, so an empty answer says
// something only about a directory known to exist.
std::vector<std::string> staging_leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    auto n = e.path().filename().string();
    if (n.starts_with(".family-") || n.starts_with(".view-")) out.push_back(n);
  }
  return out;
}

}  // namespace

TEST(LocalGitStorage, RootAndPaths) {
  // A relative root is anchored at the working directory, while an absolute one is kept as given.
  EXPECT_EQ(LocalGitStorage("data/git").root(), fs::current_path() / "data/git");
  EXPECT_EQ(LocalGitStorage("/srv/git").root(), fs::path("/srv/git"));
  LocalGitStorage s("/srv/git");
  // The format is a directory level of its own, so a SHA-1 and a SHA-256 family may share the
  // identifier "repo" without sharing a path.
  auto k = key("repo", ObjectFormat::Sha256);
  EXPECT_EQ(s.family_repo_path(k), fs::path("/srv/git/.quorl/families/sha256/repo.git"));
  EXPECT_EQ(s.family_objects_path(k), fs::path("/srv/git/.quorl/families/sha256/repo.git/objects"));
  EXPECT_EQ(s.storage_version_path(), fs::path("/srv/git/.quorl/storage-version"));
}

TEST(FamilyKey, RefusesBadIdentifiersWithTheIdentifierQuoted) {
  // The identifier becomes a single directory name with ".git" appended. A slash would break that:
  // "a/b" would land one level deeper, at a/b.git.
  auto dots = FamilyKey::make(ObjectFormat::Sha1, "..");
  ASSERT_FALSE(dots);
  EXPECT_EQ(dots.error().message(), "invalid repository identifier \"..\"");
  auto slash = FamilyKey::sha1("a/b");
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().message(), "invalid repository identifier \"a/b\"");
  // Equality takes in both parts of the key: the same identifier under another format is another
  // family.
  EXPECT_EQ(key("x"), key("x"));
  EXPECT_FALSE(key("x") == key("x", ObjectFormat::Sha256));
}

TEST(ObjectFormat, Detect) {
  SampleRepo sha1;
  SampleRepo sha256("sha256");
  EXPECT_EQ(ObjectFormat::detect(sha1.repo).value(), ObjectFormat::Sha1);
  EXPECT_EQ(ObjectFormat::detect(sha256.repo).value(), ObjectFormat::Sha256);
  TempDir t;
  // The directory exists, so git itself runs and its "fatal:" text ends up in the message. Git
  // also searches parent directories, so this expects a temporary directory that does not lie
  // inside a repository.
  auto not_repo = ObjectFormat::detect(t.path);
  ASSERT_FALSE(not_repo);
  EXPECT_TRUE(not_repo.error().message().starts_with("git rev-parse --show-object-format failed for " +
                                                     t.path.string() + ": fatal:"))
      << not_repo.error().message();
  // With no directory to run in, the error has another shape: the outer message only says what was
  // attempted, and the chain of two entries carries the cause beneath it.
  auto missing = ObjectFormat::detect(t.path / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "discover object format for " + (t.path / "nope").string());
  EXPECT_EQ(missing.error().chain().size(), 2u);
}

TEST(LocalGitStorage, EnsureFamilyCreatesAndChecks) {
  TempDir t;
  LocalGitStorage s(t.path);
  auto k = key("repo");
  auto f = s.ensure_family(k);
  ASSERT_TRUE(f) << f.error().display();
  EXPECT_EQ(*f, s.family_repo_path(k));
  EXPECT_EQ(git(*f, {"rev-parse", "--is-bare-repository"}), "true");
  // Automatic cleanup has to stay off in a family. Views keep their refs to themselves, so a gc
  // run in the family would see objects that only a view refers to as unreachable, and could prune
  // them.
  EXPECT_EQ(git(*f, {"config", "--local", "gc.auto"}), "0");
  EXPECT_EQ(git(*f, {"config", "--local", "gc.autoDetach"}), "false");
  EXPECT_EQ(git(*f, {"config", "--local", "maintenance.auto"}), "false");
  // Empty, it vouches for its refs from the start.
  EXPECT_TRUE(vesk::git::history_checked(*f));
  // Turns the mark off to give the second ensure_family something to disturb: had it repeated the
  // setup of a new family, the mark would be on again.
  ASSERT_TRUE(vesk::git::mark_history_checked(*f, false));
  ASSERT_TRUE(s.ensure_family(k));  // again: nothing changes
  EXPECT_FALSE(vesk::git::history_checked(*f));
  EXPECT_TRUE(staging_leftovers(f->parent_path()).empty());

  // A SHA-1 repository where the SHA-256 family belongs.
  auto k256 = key("repo", ObjectFormat::Sha256);
  // Nothing has created the SHA-256 branch of the tree yet, so its parent directory is made by
  // hand before a repository is planted there.
  fs::create_directories(s.family_repo_path(k256).parent_path());
  git(t.path, {"init", "--bare", "--quiet", s.family_repo_path(k256).string()});
  // Taken before the refused call and compared after it: the format is checked before any setting
  // is written, so a mismatched repository keeps its configuration as it was.
  auto before = git(s.family_repo_path(k256), {"config", "--list", "--local"});
  auto mismatch = s.ensure_family(k256);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "family " + s.family_repo_path(k256).string() +
                                            " has object format sha1, expected sha256");
  EXPECT_EQ(git(s.family_repo_path(k256), {"config", "--list", "--local"}), before);
}

TEST(LocalGitStorage, ThinViewLayout) {
  TempDir t;
  LocalGitStorage s(t.path);
  auto k = key("repo");
  // Neither the owner directory nor the family exists at this point, so create_thin_view has to
  // make both.
  auto view = t.path / "npub1owner" / "repo.git";
  ASSERT_TRUE(s.create_thin_view(k, view));
  // The alternates file holds the path with symbolic links resolved, so the expected text is made
  // canonical too. Otherwise the test would fail where the temporary directory is reached through
  // a link.
  auto canonical = fs::canonical(s.family_objects_path(k)).string();
  EXPECT_EQ(slurp(view / "objects/info/alternates"), canonical + "\n");
  EXPECT_FALSE(fs::exists(view / "objects/info/alternates.pending"));
  // Git offers refs of an alternate to a pushing client as ".have" lines. This setting limits them
  // to the given prefix, which keeps the family's other internal refs out of the advertisement.
  EXPECT_EQ(git(view, {"config", "--local", "core.alternateRefsPrefixes"}), "refs/quorl/bases/");
  EXPECT_EQ(git(view, {"config", "--local", "gc.auto"}), "0");
  EXPECT_EQ(git(view, {"config", "--local", "maintenance.auto"}), "false");
  EXPECT_EQ(git(view, {"symbolic-ref", "HEAD"}), "refs/heads/main");
  // HEAD names main before that branch exists, so a new view has a HEAD but no refs.
  EXPECT_TRUE(vesk::git::list_refs(view)->empty());
  EXPECT_TRUE(s.is_thin_view(k, view));

  ASSERT_TRUE(s.create_thin_view(k, view));  // second time: unchanged
  EXPECT_TRUE(staging_leftovers(view.parent_path()).empty());

  auto plain = t.path / "npub1owner" / "plain.git";
  // An ordinary bare repository with no alternates. It is refused rather than converted, because
  // taking over the path could cost the history stored there.
  git(t.path, {"init", "--bare", "--quiet", plain.string()});
  auto refused = s.create_thin_view(k, plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refusing to replace existing repository view " + plain.string());
}

TEST(LocalGitStorage, IsThinViewComparesPathsComponentWise) {
  TempDir t;
  LocalGitStorage s(t.path);
  auto k = key("repo");
  auto other = key("other");
  auto view = t.path / "o" / "repo.git";
  ASSERT_TRUE(s.create_thin_view(k, view));
  ASSERT_TRUE(s.ensure_family(other));
  auto alternates = view / "objects/info/alternates";
  auto canonical = fs::canonical(s.family_objects_path(k)).string();
  // One matching line is enough wherever it stands, and a trailing slash or carriage return does
  // not spoil the match. A path to another family that really exists does not count, nor does an
  // empty file.
  struct Case { std::string content; bool thin; } cases[] = {
      {canonical + "\n", true},
      {canonical + "/\n", true},
      {canonical + "\r\n", true},
      {"/elsewhere\n" + canonical + "\n", true},
      {fs::canonical(s.family_objects_path(other)).string() + "\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before is_thin_view reads it.
    std::ofstream(alternates, std::ios::trunc) << c.content;
    EXPECT_EQ(s.is_thin_view(k, view), c.thin) << c.content;
  }
  // A missing alternates file and a family that was never created both give a plain false, not an
  // error.
  fs::remove(alternates);
  EXPECT_FALSE(s.is_thin_view(k, view));
  EXPECT_FALSE(s.is_thin_view(key("never-created"), view));
}

TEST(LocalGitStorage, RacingCreatorsEndWithOneViewAndOneFamily) {
  TempDir t;
  LocalGitStorage s(t.path);
  auto k = key("raced");
  auto view = t.path / "npub1owner" / "raced.git";
  constexpr int kCreators = 6;
  // Sized before the threads start, so each one writes to its own element without a lock and
  // nothing is reallocated. The results are read only after the joins.
  std::vector<platform::Result<void>> results(kCreators);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it while the threads run.
  for (int i = 0; i < kCreators; ++i) threads.emplace_back([&, i] { results[i] = s.create_thin_view(k, view); });
  for (auto& th : threads) th.join();
  // Losing the race is no failure: a creator that finds the view already in place reports success
  // like the one that made it.
  for (auto& r : results) EXPECT_TRUE(r) << r.error().display();
  EXPECT_TRUE(s.is_thin_view(k, view));
  EXPECT_TRUE(staging_leftovers(view.parent_path()).empty());
  EXPECT_TRUE(staging_leftovers(s.family_repo_path(k).parent_path()).empty());
  EXPECT_EQ(ObjectFormat::detect(s.family_repo_path(k)).value(), ObjectFormat::Sha1);
}

TEST(LocalGitStorage, InternalTipsAndWritesIntoTheFamily) {
  SampleRepo src;
  TempDir t;
  LocalGitStorage s(t.path);
  auto k = key("repo");
  auto view = t.path / "o" / "repo.git";
  ASSERT_TRUE(s.create_thin_view(k, view));
  auto family = s.family_repo_path(k);

  // The family does not hold the commit yet. The tip is refused before a ref is written, since a
  // ref to a missing object would leave the family broken.
  auto missing = s.update_internal_tip(k, kRetainedPrefix, "refs/heads/main", src.commit);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "cannot retain missing object " + src.commit + " in family " + family.string());
  EXPECT_TRUE(vesk::git::list_refs(family)->empty());

  // A fetch run in the view, pointed at the family, lands its objects there.
  platform::process::Command fetch("git", {"fetch", "--quiet", src.repo.string(), src.commit + ":refs/heads/main"});
  // The working directory decides whose refs the fetch updates, and GIT_OBJECT_DIRECTORY decides
  // where its objects go. Without the variable they would land in the view's own object directory.
  fetch.cwd = view;
  LocalGitStorage::write_to_family_of(view, fetch);
  ASSERT_EQ(fetch.env_set.size(), 1u);
  EXPECT_EQ(fetch.env_set[0].first, "GIT_OBJECT_DIRECTORY");
  auto r = platform::process::run_capture(fetch);
  ASSERT_TRUE(r && r->status.success()) << (r ? r->stderr_data : r.error().display());
  EXPECT_TRUE(vesk::git::commit_exists(family, src.commit));
  EXPECT_EQ(vesk::git::get_ref_commit(view, "refs/heads/main"), src.commit);
  EXPECT_TRUE(vesk::git::list_refs(family)->empty());  // refs stay the view's

  auto name = s.update_internal_tip(k, kRetainedPrefix, "refs/heads/main", src.commit);
  ASSERT_TRUE(name) << name.error().display();
  EXPECT_EQ(*name, internal_ref_name(kRetainedPrefix, "refs/heads/main", src.commit));
  // The name is the prefix followed by a SHA-256 digest in hex: 32 bytes, 64 characters, whatever
  // the length of the label.
  EXPECT_EQ(name->size(), kRetainedPrefix.size() + 64);
  // Equal inputs give an equal name, so repeating the call is harmless and the family still has
  // one ref.
  EXPECT_EQ(s.update_internal_tip(k, kRetainedPrefix, "refs/heads/main", src.commit).value(), *name);
  EXPECT_EQ(vesk::git::list_refs(family)->size(), 1u);
  EXPECT_EQ(vesk::git::get_ref_commit(family, *name), src.commit);
  // Another label gives another ref; the digest covers label, NUL and id.
  EXPECT_NE(internal_ref_name(kRetainedPrefix, "refs/heads/dev", src.commit), *name);
  // The length 3 is given because a plain literal would end at the NUL. The separator keeps pairs
  // apart that would otherwise join to the same text, such as "ab" with "c" and "a" with "bc".
  EXPECT_EQ(internal_ref_name("p/", "a", "b"), "p/" + platform::hex_encode(platform::sha256(std::string("a\0b", 3))));

  // The view serves its history from the family: a stock clone works, and a
  // push to the view is negotiated against the family's base refs.
  git(t.path, {"clone", "--quiet", "--bare", view.string(), (t.path / "clone.git").string()});
  EXPECT_TRUE(vesk::git::commit_exists(t.path / "clone.git", src.commit));
  ASSERT_TRUE(s.update_internal_tip(k, kBasesPrefix, "refs/heads/main", src.commit));
  // With the view's own branch gone, the commit can appear in the advertisement only as a ".have"
  // line drawn from the family's base ref.
  ASSERT_TRUE(vesk::git::delete_ref(view, "refs/heads/main"));
  auto adv = git(view, {"receive-pack", "--advertise-refs", "."});
  EXPECT_NE(adv.find(src.commit + " .have"), std::string::npos) << adv;

  // The sample repository is no thin view, so the command stays as it was and git writes to the
  // repository's own objects.
  platform::process::Command untouched("git");
  LocalGitStorage::write_to_family_of(src.repo, untouched);
  EXPECT_TRUE(untouched.env_set.empty());
}

// A git data directory's views name their families by absolute path: moved
// or copied elsewhere, the directory is found to be made at the old path,
// also when a symbolic link there leads to it. Given as that link, it is
// the directory it was, and its views are thin views of its families.
TEST(LocalGitStorage, AMovedGitDataDirectoryIsFoundMadeAtItsOldPath) {
  TempDir dir;
  const auto made = dir.path / "made" / "git";
  const LocalGitStorage storage(made);
  const auto k = key("repo");
  const auto owner = "npub1" + std::string(58, 'q');
  ASSERT_TRUE(storage.create_thin_view(k, made / owner / "repo.git"));
  ASSERT_TRUE(storage.create_thin_view(k, made / "prs" / std::string(64, 'a') / "repo.git"));
  EXPECT_EQ(made_elsewhere(made), std::nullopt);

  const auto moved = dir.path / "moved";
  // The rename carries the views along but not the text inside them: their alternates files still
  // spell the old absolute path.
  fs::rename(made, moved);
  // As the views spell it: through no symbolic link.
  const auto named = fs::canonical(dir.path) / "made" / "git";
  auto found = made_elsewhere(moved);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at, named);
  EXPECT_FALSE(found->leads_here);
  // The family directory moved along with the view, but the view still names the old location, so
  // the two no longer match.
  EXPECT_FALSE(LocalGitStorage(moved).is_thin_view(k, moved / owner / "repo.git"));

  // Puts a link at the old path that leads to the moved directory. The recorded paths resolve
  // again, which leads_here reports, although the root given as "moved" is still not the path the
  // views name.
  fs::create_directory_symlink(moved, made);
  found = made_elsewhere(moved);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at, named);
  EXPECT_TRUE(found->leads_here);
  EXPECT_EQ(made_elsewhere(made), std::nullopt);
  EXPECT_TRUE(LocalGitStorage(made).is_thin_view(k, made / owner / "repo.git"));

  // A copy beside the original names the original.
  fs::remove(made);
  // Removing "made" took away only the link, so the real directory can return to its first place
  // and the copy can be made from it.
  fs::rename(moved, made);
  const auto copy = dir.path / "copy";
  fs::copy(made, copy, fs::copy_options::recursive);
  found = made_elsewhere(copy);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at, named);
  // Something does stand at the recorded path, but it is the original and not this copy, so
  // leads_here stays false.
  EXPECT_FALSE(found->leads_here);
  EXPECT_EQ(made_elsewhere(made), std::nullopt);

  // An alternate of another shape (a repository borrowing from any other
  // one) is not a move: the migration judges it.
  fs::remove_all(copy);
  std::ofstream(made / owner / "repo.git" / "objects" / "info" / "alternates") << "/elsewhere/objects\n";
  EXPECT_EQ(made_elsewhere(made), std::nullopt);
}
