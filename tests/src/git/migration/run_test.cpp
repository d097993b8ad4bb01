#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "migration_fixture.hpp"
#include "src/git/migration/journal.hpp"
#include "src/git/migration/run.hpp"
#include "src/git/migration/scan.hpp"
#include "src/git/storage/local_git_storage.hpp"

namespace vesk::git::migration {
namespace {

namespace fs = std::filesystem;
using namespace vesk::testing;

struct Legacy {
  fs::path relative;
  std::string refs;
  std::string head;
  std::set<std::string> objects;
};

// Three legacy repositories: two owners share "proj", one has "solo"; one
// has an annotated tag, a symbolic ref and a HEAD naming an unborn branch.
struct LegacyRoot {
  TempDir dir;
  fs::path root;
  std::vector<Legacy> legacy;
  LegacyRoot() {
    root = dir.path / "git";
    auto a = make_legacy(root, npub_for(1), "proj", {"main", "dev"});
    auto b = make_legacy(root, npub_for(2), "proj", {"main"});
    auto c = make_legacy(root, npub_for(3), "solo", {"main"});
    vesk::testing::git(a, {"tag", "-a", "-m", "release", "v1", "refs/heads/dev"});
    vesk::testing::git(a, {"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
    spit(b / "HEAD", "ref: refs/heads/unborn\n");
    for (const auto& repo : {a, b, c})
      legacy.push_back({repo.lexically_relative(root), refs_of(repo), slurp(repo / "HEAD"), object_set(repo)});
  }
  // Every view serves exactly its legacy refs and HEAD and reads every
  // legacy object.
  void expect_views_intact() const {
    storage::LocalGitStorage storage(root);
    for (const auto& l : legacy) {
      auto view = root / l.relative;
      auto key = storage::FamilyKey::sha1(view.stem().string());
      ASSERT_TRUE(key);
      EXPECT_TRUE(storage.is_thin_view(*key, view)) << view;
      EXPECT_EQ(refs_of(view), l.refs) << view;
      EXPECT_EQ(slurp(view / "HEAD"), l.head) << view;
      auto have = object_set(view);
      for (const auto& id : l.objects) EXPECT_TRUE(have.contains(id)) << id << " lost from " << view;
    }
  }
};

TEST(StorageVersion, ReadsTheVersionFile) {
  TempDir t;
  EXPECT_EQ(validate_storage_version(t.path), false);  // absent
  struct Case {
    std::string text;
    std::optional<bool> current;
    std::string error;
  };
  auto file = t.path / ".quorl" / "storage-version";
  std::vector<Case> cases = {
      {" 1\n", true, ""},
      {"+1", true, ""},
      {"0\n", false, ""},
      {"2\n", std::nullopt, "Git storage version 2 is newer than supported version 1"},
      {"abc", std::nullopt, "parse storage version in " + file.string()},
      {"", std::nullopt, "parse storage version in " + file.string()},
      {"4294967296", std::nullopt, "parse storage version in " + file.string()},
      {"-1", std::nullopt, "parse storage version in " + file.string()},
  };
  for (const auto& c : cases) {
    spit(file, c.text);
    auto r = validate_storage_version(t.path);
    if (c.current) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.current) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(StorageMigration, FreshRootIsMarkedCurrentSilently) {
  TempDir t;
  ScopedLogCapture logs;
  auto root = t.path / "new" / "git";
  auto r = run_storage_migration(root);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(slurp(root / ".quorl" / "storage-version"), "1\n");
  EXPECT_EQ(logs.sink->find("Git identifier-family storage migration completed"), nullptr);
  ASSERT_TRUE(run_storage_migration(root));  // current: nothing to do

  spit(root / ".quorl" / "storage-version", "2\n");
  auto newer = run_storage_migration(root);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().message(), "upgrade Git repositories to identifier-family storage");
  EXPECT_EQ(newer.error().root_cause(), "Git storage version 2 is newer than supported version 1");
}

TEST(StorageMigration, DiscoveryIgnoresWhatIsNotALegacyRepository) {
  TempDir t;
  auto root = t.path;
  fs::create_directories(root / "npub1notakey" / "x.git");
  fs::create_directories(root / "prs" / "xyz" / "x.git");
  spit(root / npub_for(1) / "file.git", "not a directory");
  fs::create_directories(root / ".quorl" / "families");
  auto hex = std::string(64, 'A');
  make_legacy(root / "prs", hex, "pr", {"main"});
  make_legacy(root, npub_for(1), "real", {"main"});
  auto found = scan_active_legacy_views(root);
  ASSERT_TRUE(found) << found.error().report();
  ASSERT_EQ(found->size(), 2u);
  std::set<std::string> rel;
  for (const auto& c : *found) rel.insert(c.relative_path.string());
  EXPECT_TRUE(rel.contains("prs/" + hex + "/pr.git"));
  EXPECT_TRUE(rel.contains(npub_for(1) + "/real.git"));
}

TEST(StorageMigration, RefusesRepositoriesItCannotMigrateSafely) {
  {
    TempDir t;
    auto repo = make_legacy(t.path, npub_for(1), "borrower", {"main"});
    spit(repo / "objects" / "info" / "alternates", "/elsewhere/objects\n");
    auto r = run_storage_migration(t.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().root_cause(),
              "legacy repository " + repo.string() + " uses an unknown alternate; refusing lossy migration");
    EXPECT_TRUE(fs::exists(repo / "HEAD"));
    EXPECT_FALSE(fs::exists(t.path / ".quorl" / "storage-version"));
  }
  {
    TempDir t;
    auto dir = t.path / npub_for(1) / "..git";
    fs::create_directories(dir);
    auto r = run_storage_migration(t.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().root_cause(), "unsafe repository identifier in migration path " + dir.string());
  }
}

TEST(StorageMigration, ConvertsLegacyRepositoriesAndRetiresBackupsOnceVerified) {
  LegacyRoot lr;
  ScopedLogCapture logs;
  spit(lr.root / lr.legacy[0].relative / "description", "custom description\n");
  spit(lr.root / lr.legacy[0].relative / "hooks" / "post-receive", "#!/bin/sh\n");
  vesk::testing::git(lr.root / lr.legacy[0].relative, {"config", "custom.setting", "kept"});

  // Without integrity inspection the backups stay, and the run still completes.
  auto first = run_storage_migration(lr.root);
  ASSERT_TRUE(first) << first.error().report();
  EXPECT_EQ(first->migrated_views, 3u);
  EXPECT_EQ(first->families_built, 2u);
  EXPECT_EQ(first->retained_backups, 3u);
  EXPECT_EQ(slurp(lr.root / ".quorl" / "storage-version"), "1\n");
  lr.expect_views_intact();
  auto view = lr.root / lr.legacy[0].relative;
  EXPECT_EQ(slurp(view / "description"), "custom description\n");
  EXPECT_TRUE(fs::exists(view / "hooks" / "post-receive"));
  EXPECT_EQ(vesk::testing::git(view, {"config", "custom.setting"}), "kept");
  EXPECT_EQ(vesk::testing::git(view, {"config", "core.alternateRefsPrefixes"}), "refs/quorl/bases/");
  EXPECT_TRUE(fs::is_directory(backup_root(lr.root) / lr.legacy[0].relative));
  EXPECT_NE(logs.sink->find("Keeping migration backups because identifier-family integrity could not be inspected"),
            nullptr);
  auto family = storage::LocalGitStorage(lr.root).family_repo_path(*storage::FamilyKey::sha1("proj"));
  EXPECT_NE(vesk::testing::git(family, {"for-each-ref", "refs/quorl/retained/"}), "");

  // With a healthy family the kept backups are retired on the next start.
  FixedInspector inspector;
  auto second = run_storage_migration(lr.root, {&inspector, {}});
  ASSERT_TRUE(second) << second.error().report();
  EXPECT_EQ(second->retired_backups, 3u);
  EXPECT_EQ(second->migrated_views, 0u);
  EXPECT_FALSE(fs::exists(backup_root(lr.root) / lr.legacy[0].relative));
  EXPECT_TRUE(load_journals(lr.root)->empty());
  EXPECT_FALSE(fs::exists(migration_root(lr.root) / "union-packs" / "sha1" / "proj"));
  lr.expect_views_intact();
}

// The inspection over git itself vouches for a family that the migration
// built whole, so its backups go; a family it finds damaged keeps them.
TEST(StorageMigration, GitInspectionRetiresVerifiedBackupsAndKeepsDamagedOnes) {
  LegacyRoot lr;
  const integrity::GitFamilyInspector inspector;
  auto first = run_storage_migration(lr.root);
  ASSERT_TRUE(first) << first.error().report();
  ASSERT_EQ(first->retained_backups, 3u);

  // Damage the "solo" family: its only pack loses its index.
  storage::LocalGitStorage storage(lr.root);
  auto solo = storage.family_repo_path(*storage::FamilyKey::sha1("solo"));
  for (const auto& e : fs::directory_iterator(solo / "objects" / "pack"))
    if (e.path().extension() == ".idx") fs::remove(e.path());
  auto damaged = integrity::inspect_family(storage, *storage::FamilyKey::sha1("solo"));
  ASSERT_TRUE(damaged) << damaged.error().report();
  ASSERT_FALSE(damaged->healthy());

  auto second = run_storage_migration(lr.root, {&inspector, {}});
  ASSERT_TRUE(second) << second.error().report();
  EXPECT_EQ(second->retired_backups, 2u);
  EXPECT_FALSE(fs::exists(backup_root(lr.root) / lr.legacy[0].relative));
  EXPECT_FALSE(fs::exists(backup_root(lr.root) / lr.legacy[1].relative));
  EXPECT_TRUE(fs::is_directory(backup_root(lr.root) / lr.legacy[2].relative));
}

TEST(StorageMigration, UnhealthyFamilyKeepsItsBackups) {
  LegacyRoot lr;
  FixedInspector inspector;
  inspector.healthy = false;
  ScopedLogCapture logs;
  auto r = run_storage_migration(lr.root, {&inspector, {}});
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->retired_backups, 0u);
  EXPECT_EQ(r->retained_backups, 3u);
  EXPECT_NE(logs.sink->find("Identifier family is unhealthy after migration; retaining its backups for automatic "
                            "integrity repair"),
            nullptr);
  EXPECT_EQ(load_journals(lr.root)->size(), 3u);
}

TEST(StorageMigration, MigratesContributorViewsAndSha256Repositories) {
  TempDir t;
  auto root = t.path;
  auto pr = make_legacy(root / "prs", std::string(64, 'b'), "proj", {"main"});
  auto wide = make_legacy(root, npub_for(5), "proj", {"main"}, "sha256");
  struct Want {
    fs::path repo;
    storage::ObjectFormat format;
    std::string refs, head;
    std::set<std::string> objects;
  };
  std::vector<Want> wants{{pr, storage::ObjectFormat::Sha1, refs_of(pr), slurp(pr / "HEAD"), object_set(pr)},
                          {wide, storage::ObjectFormat::Sha256, refs_of(wide), slurp(wide / "HEAD"), object_set(wide)}};
  FixedInspector inspector;
  auto r = run_storage_migration(root, {&inspector, {}});
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->families_built, 2u);  // one identifier, two object formats
  EXPECT_EQ(r->retired_backups, 2u);
  storage::LocalGitStorage storage(root);
  for (const auto& w : wants) {
    auto key = storage::FamilyKey::make(w.format, "proj");
    ASSERT_TRUE(key);
    EXPECT_TRUE(storage.is_thin_view(*key, w.repo)) << w.repo;
    EXPECT_EQ(refs_of(w.repo), w.refs);
    EXPECT_EQ(slurp(w.repo / "HEAD"), w.head);
    auto have = object_set(storage.family_repo_path(*key));
    for (const auto& id : w.objects) EXPECT_TRUE(have.contains(id)) << id;
  }
}

// A child process runs the migration and is killed the moment the journal of
// one view reaches `state`; the next start must complete with nothing lost.
class CrashAtJournalState : public ::testing::TestWithParam<JournalState> {};

TEST_P(CrashAtJournalState, NextStartCompletesWithNoObjectLost) {
  LegacyRoot lr;
  const auto victim = lr.legacy[1].relative.string();  // the second view of "proj"
  const auto state = GetParam();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    MigrationOptions options;
    options.observer = [&](const ViewJournal& j) {
      if (j.relative_path == victim && j.state == state) ::raise(SIGKILL);
    };
    auto r = run_storage_migration(lr.root, options);
    ::_exit(r ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child was meant to die at " << journal_state_text(state);
  EXPECT_FALSE(fs::exists(lr.root / ".quorl" / "storage-version"));
  auto loaded = load_journals(lr.root);
  ASSERT_TRUE(loaded);
  ASSERT_FALSE(loaded->empty());

  FixedInspector inspector;
  auto r = run_storage_migration(lr.root, {&inspector, {}});
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(slurp(lr.root / ".quorl" / "storage-version"), "1\n");
  lr.expect_views_intact();
  EXPECT_TRUE(load_journals(lr.root)->empty());
  EXPECT_FALSE(fs::exists(backup_root(lr.root) / victim));
  EXPECT_EQ(r->retired_backups, 3u);
  // Views that had not reached the served path are redone from their journal.
  bool redone = state == JournalState::Prepared || state == JournalState::BackedUp;
  EXPECT_EQ(r->recovered_views, redone ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryState, CrashAtJournalState,
                         ::testing::Values(JournalState::Prepared, JournalState::BackedUp, JournalState::ViewInstalled,
                                           JournalState::Complete),
                         [](const auto& info) { return std::string(journal_state_text(info.param)); });

}  // namespace
}  // namespace vesk::git::migration
