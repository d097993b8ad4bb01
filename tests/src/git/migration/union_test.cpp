/*
 * Exercises the steps that turn separate bare repositories into one shared family repository,
 * working on real git repositories in temporary directories. Each test builds its sources, runs a
 * step and compares the objects, refs, pack files and log lines on disk with what the sources
 * held. Staging removal and the object copy come first, then the union of several candidates, the
 * connectivity audit and the import of archived repositories. Union and import are run twice on
 * the same input, and the second run must change nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "migration_fixture.hpp"
#include "src/git/history.hpp"
#include "src/git/migration/family_union.hpp"
#include "src/git/migration/import_archive.hpp"
#include "src/git/migration/journal.hpp"
#include "src/git/migration/objects.hpp"
#include "src/git/storage/local_git_storage.hpp"

namespace vesk::git::migration {
namespace {

namespace fs = std::filesystem;
using vesk::testing::make_legacy;
using vesk::testing::npub_for;
using vesk::testing::object_set;
using vesk::testing::ScopedLogCapture;
using vesk::testing::slurp;
using vesk::testing::spit;
using vesk::testing::TempDir;
namespace vt = vesk::testing;

// Paths are relative to dir and sorted by the set, so two snapshots of one directory compare equal
// whatever order the iterator returns. Empty directories do not show up.
std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(e.path().lexically_relative(dir).string());
  return out;
}

// Counts by the .pack extension, so the matching index files are left out. The iterator throws
// when objects/pack is missing, which ends the calling test.
std::vector<std::string> packs_in(const fs::path& family) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(family / "objects" / "pack"))
    if (e.path().extension() == ".pack") out.push_back(e.path().filename().string());
  return out;
}

// The repository must lie below root: its relative path places both the backup and the journal.
// With root /t and repo /t/x/proj.git, rel is x/proj.git and the backup is
// backup_root(/t)/x/proj.git. The path is computed from the text alone, without touching the disk.
Candidate candidate_for(const fs::path& root, const fs::path& repo, const storage::FamilyKey& key) {
  auto rel = repo.lexically_relative(root);
  return Candidate{repo, rel, key, backup_root(root) / rel, journal_path_for(root, rel), false};
}

TEST(MigrationStaging, RemovesOnlyStrictlyInsideItsRoot) {
  TempDir t;
  auto root = t.path / "staging";
  fs::create_directories(root / "a" / "b");
  // Besides the root itself, its parent, a sibling and the filesystem root, the list holds
  // staging/../other. That path begins with the staging root's own components but names a sibling
  // of it, so a plain prefix comparison would let it through.
  for (const auto& bad : {root, t.path, t.path / "other", root / ".." / "other", fs::path("/")}) {
    auto r = remove_migration_staging(bad, root);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "refusing to remove migration path outside staging root: " + bad.string());
  }
  // The refusals above must not have deleted part of the tree before failing.
  EXPECT_TRUE(fs::exists(root / "a" / "b"));
  ASSERT_TRUE(remove_migration_staging(root / "a", root));
  EXPECT_FALSE(fs::exists(root / "a"));
  // Removing what is already gone counts as success, so a cleanup can be repeated.
  EXPECT_TRUE(remove_migration_staging(root / "missing", root));
}

TEST(MigrationObjects, CopiesLooseObjectsAndIndexedPacksOnly) {
  TempDir t;
  ScopedLogCapture logs;
  auto src = make_legacy(t.path, npub_for(1), "r", {"main"});
  auto dst = t.path / "dst.git";
  vt::git(t.path, {"init", "--bare", "--quiet", dst.string()});
  // Look-alikes that are not loose objects, and a pack git cannot read.
  spit(src / "objects" / "pack" / "stray-loose" / std::string(38, 'a'), "x");
  // A SHA-1 loose object is stored as two hex digits for the directory and 38 for the file. This
  // name has the right length, but info is not a two-digit directory.
  spit(src / "objects" / "info" / std::string(38, 'b'), "x");
  // The reverse case: ab is a proper directory, but 40 digits are two too many for the file name.
  spit(src / "objects" / "ab" / std::string(40, 'c'), "x");
  spit(src / "objects" / "pack" / "pack-orphan.pack", "PACK");
  ASSERT_TRUE(copy_object_database(src, dst, storage::ObjectFormat::Sha1));
  // Only shows that the readable objects arrived. Git ignores the planted files on both sides, so
  // the checks below have to look for them on disk.
  EXPECT_EQ(object_set(dst), object_set(src));
  EXPECT_FALSE(fs::exists(dst / "objects" / "info" / std::string(38, 'b')));
  EXPECT_FALSE(fs::exists(dst / "objects" / "ab" / std::string(40, 'c')));
  EXPECT_FALSE(fs::exists(dst / "objects" / "pack" / "pack-orphan.pack"));
  auto warn = logs.sink->find("Skipping Git-invisible pack without an index; the migration backup retains it");
  ASSERT_NE(warn, nullptr);
  // The warning names the pack in the source, not the place it would have had in the copy.
  EXPECT_EQ(vt::LogCapture::field(*warn, "pack"), (src / "objects" / "pack" / "pack-orphan.pack").string());
}

TEST(FamilyUnion, IsIdempotentAndAnchorsEveryLegacyTip) {
  TempDir t;
  storage::LocalGitStorage storage(t.path);
  auto key = *storage::FamilyKey::sha1("proj");
  auto a = make_legacy(t.path, npub_for(1), "proj", {"main", "dev"});
  auto b = make_legacy(t.path, npub_for(2), "proj", {"main"});
  std::vector<Candidate> cands{candidate_for(t.path, a, key), candidate_for(t.path, b, key)};
  ASSERT_TRUE(build_family_union(storage, key, cands));
  auto family = storage.family_repo_path(key);
  auto objects = object_set(family);
  auto expect = object_set(a);
  // Merging sets keeps an object that both repositories hold only once, which is what the family
  // must contain as well.
  expect.merge(object_set(b));
  EXPECT_EQ(objects, expect);
  auto retained = vt::git(family, {"for-each-ref", "--format=%(refname)", "refs/quorl/"});
  // The listing comes back without a final newline, so six names are separated by five newlines;
  // hence the + 1. Two branches in the first repository and one in the second make three tips,
  // with two refs for each.
  EXPECT_EQ(std::count(retained.begin(), retained.end(), '\n') + 1, 6);  // 3 tips, retained and bases
  // A finished union must not leave its staging copy behind.
  EXPECT_FALSE(fs::exists(family_staging_root(t.path) / "sha1" / "proj.git"));
  // An earlier version wrote it: the storage check vouches for its refs.
  EXPECT_FALSE(history_checked(family));

  ASSERT_TRUE(build_family_union(storage, key, cands));
  EXPECT_EQ(object_set(family), objects);
  // The object set alone could not reveal a repeated union that wrote its pack again, since
  // duplicates vanish in a set. A second pack file would show here.
  EXPECT_EQ(packs_in(family).size(), 1u);
  EXPECT_EQ(vt::git(family, {"for-each-ref", "--format=%(refname)", "refs/quorl/"}), retained);
}

TEST(FamilyUnion, EmptyGroupBuildsNoPackAndMismatchedFormatFails) {
  TempDir t;
  ScopedLogCapture logs;
  storage::LocalGitStorage storage(t.path);
  auto key = *storage::FamilyKey::sha1("empty");
  // Without branches there are no commits, so the group has nothing to pack.
  auto repo = make_legacy(t.path, npub_for(1), "empty", {});
  // A ref to an object nobody has: skipped with a warning, no retention ref.
  spit(repo / "refs" / "heads" / "ghost", std::string(40, 'e') + "\n");
  ASSERT_TRUE(build_family_union(storage, key, {candidate_for(t.path, repo, key)}));
  EXPECT_FALSE(fs::exists(union_pack_dir(t.path, key)));
  EXPECT_NE(logs.sink->find("Not advertising a pre-existing ref whose target object is missing"), nullptr);
  EXPECT_EQ(vt::git(storage.family_repo_path(key), {"for-each-ref", "refs/quorl/"}), "");

  // The key is still the SHA-1 one while this repository uses SHA-256. The two kinds of object id
  // cannot share a repository, so the union must fail and name the source at fault.
  auto wide = make_legacy(t.path, npub_for(2), "empty", {"main"}, "sha256");
  auto r = build_family_union(storage, key, {candidate_for(t.path, wide, key)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "object format mismatch while merging " + wide.string());
}

TEST(FamilyUnion, BrokenObjectGraphIsOnlyReportedWithACutDiagnostic) {
  TempDir t;
  ScopedLogCapture logs;
  auto family = t.path / "family.git";
  vt::git(t.path, {"init", "--bare", "--quiet", family.string()});
  // Commits whose trees do not exist: fsck fails with a long diagnostic.
  for (int i = 0; i < 60; ++i) {
    // Hashing the number and keeping 40 hex digits gives each commit a different, well-formed tree
    // id for which no object was ever written.
    auto tree = platform::hex_encode(platform::sha256(std::to_string(i))).substr(0, 40);
    auto body = "tree " + tree + "\nauthor a <a@b> 0 +0000\ncommitter a <a@b> 0 +0000\n\nbroken " + std::to_string(i) + "\n";
    // hash-object checks the form of the commit but not whether its tree exists, so git stores the
    // broken commit.
    auto id = vt::git(family, {"hash-object", "-t", "commit", "-w", "--stdin"}, body);
    vt::git(family, {"update-ref", "refs/heads/b" + std::to_string(i), id});
  }
  // Success is expected despite the damage: the audit reports gaps that were there before and does
  // not stop the migration for them.
  ASSERT_TRUE(audit_family_connectivity(family));
  auto warn = logs.sink->find("Migrated family preserves a pre-existing incomplete object graph");
  ASSERT_NE(warn, nullptr);
  auto diag = vt::LogCapture::field(*warn, "diagnostic");
  // Sixty broken commits, each reported with at least one 40-digit id, give 2400 characters or
  // more, so the text is sure to reach the limit of 2048 and be cut exactly there.
  EXPECT_EQ(diag.size(), 2048u);
  EXPECT_NE(vt::LogCapture::field(*warn, "status"), "");
}

TEST(ArchiveImport, BringsReadableObjectsIntoTheFamilyOnce) {
  TempDir t;
  storage::LocalGitStorage storage(t.path / "root");
  auto key = *storage::FamilyKey::sha1("proj");
  auto archive = make_legacy(t.path, "archive", "proj", {"main", "dev"});
  // One more commit that only an index-less pack holds: git cannot read it.
  auto hidden = make_legacy(t.path, "other", "hidden", {"main"});
  auto hidden_objects = object_set(hidden);
  std::string list;
  for (const auto& id : hidden_objects) list += id + "\n";
  // pack-objects takes the ids from its input, appends the hash to the given base name and prints
  // that hash. As the base name points into the archive, the pack and its index land there.
  auto hash = vt::git(hidden, {"pack-objects", (archive / "objects" / "pack" / "pack").string()}, list);
  // Git finds packs through their index, so deleting it hides these objects although their bytes
  // remain.
  fs::remove(archive / "objects" / "pack" / ("pack-" + hash + ".idx"));

  ASSERT_TRUE(import_archived_repository(storage, key, archive));
  auto family = storage.family_repo_path(key);
  EXPECT_EQ(object_set(family), object_set(archive));
  for (const auto& id : hidden_objects) EXPECT_FALSE(object_set(family).contains(id));
  // File names are recorded, not just object ids, because a second import that stored the same
  // objects again would leave the object set unchanged.
  auto files = files_under(family / "objects");
  auto refs = vt::git(family, {"for-each-ref", "refs/quorl/"});
  EXPECT_NE(refs, "");

  ASSERT_TRUE(import_archived_repository(storage, key, archive));
  EXPECT_EQ(files_under(family / "objects"), files);
  EXPECT_EQ(vt::git(family, {"for-each-ref", "refs/quorl/"}), refs);

  auto wide = make_legacy(t.path, "wide", "proj", {"main"}, "sha256");
  // A key not used before shows that a refused import leaves no family repository behind.
  auto other_key = *storage::FamilyKey::sha1("fresh");
  auto r = import_archived_repository(storage, other_key, wide);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "archived repository " + wide.string() + " uses sha256, expected sha1");
  EXPECT_FALSE(fs::exists(storage.family_repo_path(other_key)));
}

// A family vouches for its refs after a restore only while what the
// archive's refs reach is whole; the storage check looks again otherwise.
TEST(ArchiveImport, AHistoryThatIsNotWholeLeavesTheFamilyNoLongerVouching) {
  TempDir t;
  ScopedLogCapture logs;
  storage::LocalGitStorage storage(t.path / "root");
  auto key = *storage::FamilyKey::sha1("proj");
  auto whole = make_legacy(t.path, "whole", "proj", {"main", "dev"});
  ASSERT_TRUE(import_archived_repository(storage, key, whole));
  const auto family = storage.family_repo_path(key);
  EXPECT_TRUE(history_checked(family));
  EXPECT_EQ(logs.sink->find("Restored archive names a history that is incomplete; the storage check will look"),
            nullptr);

  // A commit on top of the first whose tree names a blob the archive lacks.
  auto cut = make_legacy(t.path, "cut", "proj", {});
  const auto base = vt::git(whole, {"rev-parse", "refs/heads/main"});
  // Copying the complete history first makes the parent commit readable here, so the blob named
  // below is the only object lacking.
  ASSERT_TRUE(copy_object_database(whole, cut, storage::ObjectFormat::Sha1));
  // mktree normally refuses entries whose objects do not exist; --missing lifts that check.
  const auto tree = vt::git(cut, {"mktree", "--missing"}, "100644 blob " + std::string(40, 'e') + "\tgone.bin\n");
  const auto tip = vt::git(cut, {"commit-tree", tree, "-p", base, "-m", "cut short"});
  // The import judges what the archive's refs reach, so the damaged commit needs a ref to count.
  vt::git(cut, {"update-ref", "refs/heads/main", tip});
  ASSERT_TRUE(import_archived_repository(storage, key, cut));
  // The first import had left the family vouching for its refs; one incomplete archive is enough
  // to withdraw that.
  EXPECT_FALSE(history_checked(family));
  EXPECT_NE(logs.sink->find("Restored archive names a history that is incomplete; the storage check will look"),
            nullptr);
  EXPECT_FALSE(history_complete(family, tip));
}

}  // namespace
}  // namespace vesk::git::migration
