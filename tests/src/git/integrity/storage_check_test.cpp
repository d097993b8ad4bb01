#include <gtest/gtest.h>

#include "integrity_fixture.hpp"
#include "src/git/history.hpp"
#include "src/git/integrity/storage_check.hpp"

namespace vesk::git::integrity {
namespace {

namespace fs = std::filesystem;
using namespace vesk::testing;

// A view whose alternates point elsewhere and that keeps a shallow marker
// over a complete history: reported without repair, fixed with it, and no
// source is asked for anything. The family, written by an earlier version,
// vouches for its refs from the first check on: its history is whole.
TEST(StorageCheck, BrokenAlternatesAreRepairedOnlyWhenRepairIsAllowed) {
  FamilyRoot f;
  ASSERT_TRUE(mark_history_checked(f.family, false));
  auto tip = FamilyRoot::make_commit(f.family, "one");
  git_out(f.view, {"update-ref", "refs/heads/main", tip});
  const auto alternates = f.view / "objects" / "info" / "alternates";
  write_text(alternates, (f.dir.path / "elsewhere").string() + "\n");
  write_text(f.view / "shallow", tip + "\n");
  CopyingRepairSource source;

  auto reported = block_on(check_and_repair_family(f.storage, f.key, false, source));
  ASSERT_TRUE(reported) << reported.error().report();
  EXPECT_EQ(reported->before.invalid_alternates, std::vector<fs::path>{f.view});
  EXPECT_EQ(reported->before.shallow_views, std::vector<fs::path>{f.view});
  EXPECT_FALSE(reported->after.healthy());
  EXPECT_FALSE(reported->repaired());
  EXPECT_EQ(slurp_text(alternates), (f.dir.path / "elsewhere").string() + "\n");
  EXPECT_TRUE(fs::exists(f.view / "shallow"));
  EXPECT_TRUE(history_checked(f.family));
  EXPECT_FALSE(history_checked(f.view));  // it borrows from elsewhere

  auto repaired = block_on(check_and_repair_family(f.storage, f.key, true, source));
  ASSERT_TRUE(repaired) << repaired.error().report();
  EXPECT_TRUE(repaired->repaired());
  EXPECT_TRUE(repaired->after.healthy());
  EXPECT_TRUE(f.storage.is_thin_view(f.key, f.view));
  EXPECT_FALSE(fs::exists(f.view / "shallow"));
  EXPECT_TRUE(history_checked(f.view));
  EXPECT_TRUE(repaired->sources_tried.empty());
  EXPECT_TRUE(source.fetched_from.empty());
}

// The object a served ref names is gone from the family. Sources are tried
// in sorted order until one supplies it; the failure of the first is kept,
// and the repaired target is pinned in the family.
TEST(StorageCheck, MissingRefTargetIsFetchedFromTheNextSourceAndPinned) {
  FamilyRoot f;
  TempDir origin_dir;
  const auto origin = origin_dir.path / "origin.git";
  git_out(origin_dir.path, {"init", "--bare", "--quiet", origin.string()});
  auto tip = FamilyRoot::make_commit(origin, "remote only");
  fs::copy(origin / "objects", f.family / "objects", fs::copy_options::recursive | fs::copy_options::skip_existing);
  git_out(f.view, {"update-ref", "refs/heads/main", tip});
  for (const auto& e : fs::directory_iterator(f.family / "objects"))
    if (e.path().filename().string().size() == 2) fs::remove_all(e.path());

  CopyingRepairSource source;
  source.urls = {"https://b.example/repo.git", "https://a.example/repo.git", "https://b.example/repo.git"};
  source.origins["https://b.example/repo.git"] = origin;
  source.family_objects = f.family / "objects";

  auto outcome = block_on(check_and_repair_family(f.storage, f.key, true, source));
  ASSERT_TRUE(outcome) << outcome.error().report();
  EXPECT_EQ(outcome->before.missing_ref_targets, (std::vector<MissingRefTarget>{{f.view, "refs/heads/main", tip}}));
  EXPECT_TRUE(outcome->repaired());
  EXPECT_EQ(outcome->sources_tried,
            (std::vector<std::string>{"https://a.example/repo.git", "https://b.example/repo.git"}));
  EXPECT_EQ(outcome->source_failures, std::vector<std::string>{"https://a.example/repo.git: connection refused"});
  const auto label = f.view.string() + ":refs/heads/main";
  EXPECT_EQ(git_out(f.family, {"rev-parse", storage::internal_ref_name(storage::kRetainedPrefix, label, tip)}), tip);
  EXPECT_EQ(git_out(f.family, {"rev-parse", storage::internal_ref_name(storage::kBasesPrefix, label, tip)}), tip);
}

// A served ref at a commit whose blob is gone (a fetch cut short that wrote
// objects one by one): reported, the family no longer vouching for its refs
// so that nothing on top of it counts as complete, the tip asked for again,
// and the family vouching again once the repair brought the blob.
TEST(StorageCheck, ARefWhoseHistoryIsIncompleteIsReportedDistrustedAndRepaired) {
  FamilyRoot f;
  TempDir origin_dir;
  const auto origin = origin_dir.path / "origin.git";
  git_out(origin_dir.path, {"init", "--bare", "--quiet", origin.string()});
  auto tip = FamilyRoot::make_commit(origin, "remote blob");
  const auto blob = git_out(origin, {"rev-parse", tip + ":file.txt"});
  fs::copy(origin / "objects", f.family / "objects", fs::copy_options::recursive | fs::copy_options::skip_existing);
  fs::remove(f.family / "objects" / blob.substr(0, 2) / blob.substr(2));
  git_out(f.view, {"update-ref", "refs/heads/main", tip});
  const auto label = f.view.string() + ":refs/heads/main";
  git_out(f.family, {"update-ref", storage::internal_ref_name(storage::kRetainedPrefix, label, tip), tip});
  const auto tree = git_out(f.family, {"rev-parse", tip + "^{tree}"});
  const auto child = git_out(f.family, {"commit-tree", tree, "-p", tip, "-m", "on top"});
  // The family vouched for its refs when the blob went.
  ASSERT_TRUE(history_complete(f.view, child));

  CopyingRepairSource source;
  source.urls = {"https://a.example/repo.git"};
  source.origins["https://a.example/repo.git"] = origin;
  source.family_objects = f.family / "objects";
  auto reported = block_on(check_and_repair_family(f.storage, f.key, false, source));
  ASSERT_TRUE(reported) << reported.error().report();
  EXPECT_EQ(reported->before.incomplete_ref_targets,
            (std::vector<MissingRefTarget>{{f.view, "refs/heads/main", tip}}));
  EXPECT_TRUE(reported->before.missing_oids.contains(blob));
  EXPECT_TRUE(reported->before.missing_ref_targets.empty());
  EXPECT_FALSE(reported->after.healthy());
  EXPECT_FALSE(history_checked(f.view));
  EXPECT_FALSE(history_complete(f.view, child));
  EXPECT_TRUE(source.fetched_from.empty());

  auto repaired = block_on(check_and_repair_family(f.storage, f.key, true, source));
  ASSERT_TRUE(repaired) << repaired.error().report();
  EXPECT_TRUE(repaired->repaired());
  EXPECT_NE(std::find(source.asked.begin(), source.asked.end(), tip), source.asked.end());
  EXPECT_TRUE(history_checked(f.view));
  EXPECT_TRUE(history_complete(f.view, child));
  EXPECT_TRUE(git_out(f.family, {"fsck", "--no-dangling"}).empty());
}

// Every source failing leaves the family unresolved, with one failure text
// per source.
TEST(StorageCheck, FamilyStaysUnresolvedWhenEverySourceFails) {
  FamilyRoot f;
  auto tip = FamilyRoot::make_commit(f.family, "one");
  git_out(f.view, {"update-ref", "refs/heads/main", tip});
  for (const auto& e : fs::directory_iterator(f.family / "objects"))
    if (e.path().filename().string().size() == 2) fs::remove_all(e.path());
  CopyingRepairSource source;
  source.urls = {"https://a.example/x.git", "https://b.example/x.git"};
  PassCounters counters;
  block_on(run_one_family(f.storage, f.key, "manual", true, source, counters));
  EXPECT_EQ(counters.checked, 1u);
  EXPECT_EQ(counters.unresolved, 1u);
  EXPECT_EQ(source.fetched_from, source.urls);
}

}  // namespace
}  // namespace vesk::git::integrity
