#include <gtest/gtest.h>

#include <filesystem>

#include "migration_fixture.hpp"
#include "src/git/migration/install.hpp"
#include "src/git/migration/journal.hpp"
#include "src/git/migration/reconcile.hpp"
#include "src/git/migration/run.hpp"
#include "src/git/storage/local_git_storage.hpp"

namespace vesk::git::migration {
namespace {

namespace fs = std::filesystem;
using vesk::testing::make_legacy;
using vesk::testing::npub_for;
using vesk::testing::ScopedLogCapture;
using vesk::testing::slurp;
using vesk::testing::spit;
using vesk::testing::TempDir;
namespace vt = vesk::testing;

ViewJournal journal_for(const std::string& rel, JournalState state) {
  ViewJournal j;
  j.relative_path = rel;
  j.object_format = "sha1";
  j.identifier = fs::path(rel).stem().string();
  j.head = "ref: refs/heads/main\n";
  j.state = state;
  return j;
}

platform::Result<std::vector<RetirementUnit>> reconcile(const fs::path& root, bool current,
                                                        std::vector<Candidate>& cands, MigrationCounters& counters) {
  auto loaded = load_journals(root);
  if (!loaded) return platform::fail(loaded.error());
  return reconcile_journals(root, current, *loaded, cands, counters);
}

TEST(JournalReconciliation, StopsOnJournalsItCannotTrust) {
  const auto npub = npub_for(7);
  struct Case {
    std::function<void(ViewJournal&)> edit;
    std::string message;
  };
  std::vector<Case> cases = {
      {[](ViewJournal& j) { j.version = 2; }, "unsupported migration journal version 2 in {journal}"},
      {[&](ViewJournal& j) { j.relative_path = "/abs/" + npub + "/x.git"; }, "unsafe migration view path /abs/" + npub + "/x.git"},
      {[&](ViewJournal& j) { j.relative_path = npub + "/../../x.git"; }, "unsafe migration view path " + npub + "/../../x.git"},
      {[&](ViewJournal& j) { j.relative_path = npub + "/x"; }, "unsafe migration view path " + npub + "/x"},
      {[](ViewJournal& j) { j.relative_path = "npub1bad/x.git"; }, "unsafe migration view path npub1bad/x.git"},
      {[](ViewJournal& j) { j.relative_path = "prs/xyz/x.git"; }, "unsafe migration view path prs/xyz/x.git"},
      {[](ViewJournal& j) { j.identifier = "y"; }, "migration journal identifier \"y\" does not match path {rel}"},
      {[](ViewJournal& j) { j.object_format = "md5"; }, "unsupported journal object format \"md5\""},
      {[](ViewJournal&) {}, "migration journal {journal} has neither source nor backup repository"},
  };
  for (const auto& c : cases) {
    TempDir t;
    auto rel = npub + "/x.git";
    auto j = journal_for(rel, JournalState::Prepared);
    c.edit(j);
    auto path = journal_path_for(t.path, rel);
    ASSERT_TRUE(write_journal(path, j));
    std::vector<Candidate> cands;
    MigrationCounters counters;
    auto r = reconcile(t.path, false, cands, counters);
    ASSERT_FALSE(r) << c.message;
    auto want = c.message;
    if (auto at = want.find("{journal}"); at != std::string::npos) want.replace(at, 9, path.string());
    if (auto at = want.find("{rel}"); at != std::string::npos) want.replace(at, 5, rel);
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(JournalReconciliation, SettlesEachInterruptedState) {
  TempDir t;
  const auto root = t.path;
  storage::LocalGitStorage storage(root);
  auto key = *storage::FamilyKey::sha1("x");
  ASSERT_TRUE(storage.ensure_family(key));
  auto rel = [](int n) { return npub_for(static_cast<std::uint8_t>(n)) + "/x.git"; };

  // prepared, legacy still in place: queued again from the served path.
  make_legacy(root, npub_for(1), "x", {"main"});
  ASSERT_TRUE(write_journal(journal_path_for(root, rel(1)), journal_for(rel(1), JournalState::Prepared)));
  // backed_up, served path empty: queued from the backup.
  make_legacy(backup_root(root), npub_for(2), "x", {"main"});
  ASSERT_TRUE(write_journal(journal_path_for(root, rel(2)), journal_for(rel(2), JournalState::BackedUp)));
  // view_installed with its thin view: verified and completed.
  ASSERT_TRUE(storage.create_thin_view(key, root / rel(3)));
  auto installed = journal_for(rel(3), JournalState::ViewInstalled);
  installed.head = slurp(root / rel(3) / "HEAD");
  ASSERT_TRUE(write_journal(journal_path_for(root, rel(3)), installed));
  // retired: the leftover backup goes, then the journal.
  make_legacy(backup_root(root), npub_for(4), "x", {"main"});
  ASSERT_TRUE(write_journal(journal_path_for(root, rel(4)), journal_for(rel(4), JournalState::Retired)));
  // both the legacy repository and a backup: ambiguous, refused below.

  std::vector<Candidate> cands;
  cands.push_back(Candidate{root / rel(1), rel(1), key, backup_root(root) / rel(1), journal_path_for(root, rel(1)), false});
  MigrationCounters counters;
  auto units = reconcile(root, false, cands, counters);
  ASSERT_TRUE(units) << units.error().report();
  ASSERT_EQ(units->size(), 1u);
  EXPECT_EQ((*units)[0].view_path, root / rel(3));
  EXPECT_EQ((*units)[0].journal.state, JournalState::Complete);
  auto reread = load_journals(root);
  ASSERT_TRUE(reread);
  ASSERT_EQ(counters.retired_backups, 1u);
  EXPECT_FALSE(fs::exists(backup_root(root) / rel(4)));
  EXPECT_FALSE(fs::exists(journal_path_for(root, rel(4))));
  EXPECT_EQ(parse_journal(slurp(journal_path_for(root, rel(3))))->state, JournalState::Complete);

  ASSERT_EQ(cands.size(), 2u);
  for (const auto& c : cands) {
    EXPECT_TRUE(c.recovered);
    if (c.relative_path == rel(1)) EXPECT_EQ(c.source_path, root / rel(1));
    else EXPECT_EQ(c.source_path, backup_root(root) / rel(2));
  }

  make_legacy(root, npub_for(2), "x", {"main"});  // now both exist for view 2
  std::vector<Candidate> none;
  auto both = reconcile(root, false, none, counters);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "both legacy view and migration backup exist for " + rel(2));
}

TEST(ViewInstall, KeepsUnbornHeadAndRefsWhoseObjectIsMissing) {
  TempDir t;
  ScopedLogCapture logs;
  auto root = t.path;
  auto repo = make_legacy(root, npub_for(1), "odd", {"main"});
  spit(repo / "HEAD", "ref: refs/heads/never-committed\n");
  spit(repo / "refs" / "heads" / "ghost", std::string(40, 'd') + "\n");
  auto refs_before = vt::refs_of(repo);

  auto r = run_storage_migration(root);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(slurp(repo / "HEAD"), "ref: refs/heads/never-committed\n");
  EXPECT_EQ(vt::refs_of(repo), refs_before);
  EXPECT_EQ(slurp(repo / "refs" / "heads" / "ghost"), std::string(40, 'd') + "\n");
  EXPECT_NE(logs.sink->find("Preserving a pre-existing ref whose target object is missing"), nullptr);
  EXPECT_NE(logs.sink->find("Verified a preserved ref whose target object is missing"), nullptr);

  auto bad = install_refs(repo, {{"../../escape", RefSnapshot{std::string(40, 'f'), std::nullopt}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsafe migrated ref name ../../escape");
  EXPECT_FALSE(fs::exists(root / "escape"));
}

}  // namespace
}  // namespace vesk::git::migration
