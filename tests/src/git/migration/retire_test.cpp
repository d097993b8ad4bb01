#include <gtest/gtest.h>

#include <filesystem>

#include "migration_fixture.hpp"
#include "platform/base/encoding.hpp"
#include "src/git/migration/journal.hpp"
#include "src/git/migration/objects.hpp"
#include "src/git/migration/retire.hpp"
#include "src/git/migration/run.hpp"
#include "src/git/storage/local_git_storage.hpp"

namespace vesk::git::migration {
namespace {

namespace fs = std::filesystem;
using vesk::testing::FixedInspector;
using vesk::testing::make_legacy;
using vesk::testing::npub_for;
using vesk::testing::ScopedLogCapture;
using vesk::testing::slurp;
using vesk::testing::spit;
using vesk::testing::TempDir;

TEST(BackupRetirement, ShallowBackupGoesOnlyWhenTheFamilyHoldsItsClosure) {
  for (bool closure : {false, true}) {
    TempDir t;
    auto repo = make_legacy(t.path, npub_for(1), "shallow", {"main"});
    auto tip = vesk::testing::git(repo, {"rev-parse", "refs/heads/main"});
    spit(repo / "shallow", tip + "\n");
    auto rel = repo.lexically_relative(t.path);
    FixedInspector inspector;
    inspector.closure = closure;
    auto r = run_storage_migration(t.path, {&inspector, {}});
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(fs::exists(repo / "shallow"), !closure) << closure;
    EXPECT_EQ(fs::exists(backup_root(t.path) / rel), !closure) << closure;
    EXPECT_EQ(r->retired_backups, closure ? 1u : 0u);
    EXPECT_EQ(load_journals(t.path)->size(), closure ? 0u : 1u);
    EXPECT_EQ(slurp(t.path / ".quorl" / "storage-version"), "1\n");  // a kept backup does not block completion
  }
}

TEST(BackupRetirement, QuarantinesPacksWithoutAnIndexByContent) {
  TempDir t;
  ScopedLogCapture logs;
  storage::LocalGitStorage storage(t.path);
  auto key = *storage::FamilyKey::sha1("q");
  auto family = *storage.ensure_family(key);
  auto orphan = family / "objects" / "pack" / "pack-orphan.pack";
  spit(orphan, "PACK orphan content");
  auto digest = platform::hex_encode(*sha256_file(orphan));
  ASSERT_TRUE(quarantine_unindexed_packs(t.path, key, family));
  auto target = migration_root(t.path) / "unindexed-packs" / "sha1" / "q" / (digest + ".pack");
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_EQ(slurp(target), "PACK orphan content");
  EXPECT_NE(logs.sink->find("Quarantined a Git-invisible pack without an index before backup retirement"), nullptr);

  // A quarantine file whose content does not match its name is not overwritten.
  spit(orphan, "PACK orphan content");
  spit(target, "tampered");
  auto r = quarantine_unindexed_packs(t.path, key, family);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "quarantined pack content does not match its digest path: " + target.string());
  EXPECT_TRUE(fs::exists(orphan));
}

TEST(BackupRetirement, RemovesBackupsOnlyInsideTheBackupRootAndPrunesEmptyOwners) {
  TempDir t;
  auto backup = backup_root(t.path) / npub_for(1) / "x.git";
  spit(backup / "HEAD", "ref: refs/heads/main\n");
  auto outside = t.path / "elsewhere";
  fs::create_directories(outside);
  for (const auto& bad : {outside, backup_root(t.path), backup_root(t.path) / ".." / "journal"}) {
    auto r = remove_retired_backup(t.path, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "refusing to remove path outside migration backup root: " + bad.string());
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(remove_retired_backup(t.path, backup), true);
  EXPECT_FALSE(fs::exists(backup_root(t.path) / npub_for(1)));
  EXPECT_TRUE(fs::exists(backup_root(t.path)));
  EXPECT_EQ(remove_retired_backup(t.path, backup), false);  // gone already: no error
}

TEST(FinalVerification, OnlyRetainedJournalsMayRemain) {
  TempDir t;
  auto rel = npub_for(1) + "/x.git";
  ViewJournal j;
  j.relative_path = rel;
  j.object_format = "sha1";
  j.identifier = "x";
  j.state = JournalState::Complete;
  auto path = journal_path_for(t.path, rel);
  ASSERT_TRUE(write_journal(path, j));
  auto r = verify_all_views(t.path, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unretired migration journal remains for " + rel);
  EXPECT_TRUE(verify_all_views(t.path, {path.parent_path() / "." / path.filename()}));

  make_legacy(t.path, npub_for(2), "left", {"main"});
  auto legacy = verify_all_views(t.path, {path});
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().message(), "legacy Git repositories remain after storage migration");
}

}  // namespace
}  // namespace vesk::git::migration
