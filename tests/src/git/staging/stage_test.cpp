#include <gtest/gtest.h>

#include "src/git/staging/git_runner.hpp"
#include "src/git/staging/stage.hpp"
#include "src/git/staging/view.hpp"
#include "staging_fixture.hpp"

using namespace vesk::git::staging;
using namespace vesk::testing;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> object_files(const fs::path& objects) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(objects)) {
    auto rel = fs::relative(e.path(), objects).string();
    if (e.is_regular_file() && !rel.starts_with("info")) out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(StagingRun, FailureNamesSubcommandDirectoryAndTrimmedStderr) {
  TempDir t;
  auto r = run(t.path, {"rev-parse", "--verify", "nothing-here"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("git rev-parse failed in " + t.path.string() + ": fatal:"))
      << r.error().message();
  EXPECT_FALSE(r.error().message().ends_with("\n"));
  auto out = spawn_git(t.path, {"hash-object", "--stdin"}, "abc", StdoutMode::Capture);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->stdout_data.size(), 41u);
}

TEST(StageUpload, NotAThinViewRecordsNothing) {
  SampleRepo plain;
  auto r = stage_upload(plain.repo, {Tip::make("refs/heads/main", plain.commit)}, {});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(plain.repo / ".quorl"));
}

TEST(StageUpload, FirstStagingMovesExistingObjectsIntoTheFamily) {
  StagingRoot s;
  auto before = s.commit_in(s.view, "before staging");
  // The family already holds one of the view's objects as a loose file.
  auto blob = git(s.view, {"hash-object", "-w", "--stdin"}, std::string("shared\n"));
  git(s.family, {"hash-object", "-w", "--stdin"}, std::string("shared\n"));
  // And the view holds a pack, which must reach the family with its index.
  git(s.view, {"repack", "-q"});  // packs the loose objects written so far
  auto loose = s.commit_in(s.view, "loose after pack");
  ASSERT_FALSE(has_object(s.family, before));

  auto r = stage_upload(s.view, {}, {});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(is_staged(s.view));
  for (const auto& oid : {before, blob, loose}) EXPECT_TRUE(has_object(s.family, oid)) << oid;
  EXPECT_TRUE(object_files(s.view / "objects").empty());
  git(s.family, {"fsck", "--no-dangling", "--connectivity-only"});

  auto view = **View::resolve(s.view);
  auto record = **view.load();
  EXPECT_EQ(record.view, test_npub() + "/repo.git");
  EXPECT_TRUE(record.owed.empty());
  EXPECT_TRUE(record.pending.empty());
}

TEST(StageUpload, EmptyObjectStoreIsStagedWithoutLinks) {
  StagingRoot s;
  ASSERT_TRUE(fs::is_directory(s.view / "objects" / "info"));
  fs::create_directories(s.view / "objects" / "pack");
  auto r = stage_upload(s.view, {}, {});
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE(is_staged(s.view));
}

TEST(StageUpload, RepeatsAddNoDuplicatesAndReplacePendingExpiry) {
  StagingRoot s;
  auto owed = Tip::make("refs/heads/main", std::string(40, 'a'));
  auto pend = Tip::make("refs/nostr/" + event_id('e'), std::string(40, 'b'));
  ASSERT_TRUE(stage_upload(s.view, {owed}, {pend}));
  auto view = **View::resolve(s.view);
  auto first = **view.load();
  ASSERT_EQ(first.pending.size(), 1u);
  auto lifetime = first.pending[0].expires_at - std::chrono::system_clock::now();
  EXPECT_GT(lifetime, std::chrono::seconds(1790));
  EXPECT_LE(lifetime, std::chrono::seconds(1800));

  auto moved = Tip::make(pend.reference, std::string(40, 'c'));
  ASSERT_TRUE(stage_upload(s.view, {owed}, {moved}));
  auto second = **view.load();
  EXPECT_EQ(second.owed, std::vector<Tip>{owed});
  ASSERT_EQ(second.pending.size(), 1u);
  EXPECT_EQ(second.pending[0].tip, moved);
  EXPECT_GE(second.pending[0].expires_at, first.pending[0].expires_at);
}

TEST(StageUpload, InvalidTipsLeaveRegistryAndObjectsAlone) {
  StagingRoot s;
  auto own = s.commit_in(s.view, "own");
  struct Case {
    std::vector<Tip> owed, pending;
    const char* error;
  };
  for (const Case& c : {
           Case{{Tip::make("refs/heads/main", "HEAD")}, {}, "invalid owed object ID"},
           Case{{}, {Tip::make("refs/nostr/" + event_id('a'), std::string(39, 'a'))}, "invalid pending object ID"},
           Case{{}, {Tip::make("refs/heads/main", std::string(40, 'a'))}, "invalid pending ref"},
           Case{{}, {Tip::make("refs/nostr/" + std::string(63, 'a'), std::string(40, 'a'))}, "invalid pending event ID"},
           Case{{}, {Tip::make("refs/nostr/" + std::string(63, 'a') + "g", std::string(40, 'a'))},
                "invalid pending event ID"},
       }) {
    auto r = stage_upload(s.view, c.owed, c.pending);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_FALSE(is_staged(s.view));
  EXPECT_FALSE(has_object(s.family, own));
}

TEST(StagingObjects, LooseCopiesTheFamilyHoldsAreRemoved) {
  StagingRoot s;
  ASSERT_TRUE(stage_upload(s.view, {}, {}));
  auto view = **View::resolve(s.view);
  auto mine = git(s.view, {"hash-object", "-w", "--stdin"}, std::string("only in view\n"));
  auto both = git(s.view, {"hash-object", "-w", "--stdin"}, std::string("in both\n"));
  git(s.family, {"hash-object", "-w", "--stdin"}, std::string("in both\n"));
  EXPECT_TRUE(*has_local_objects(view));

  ASSERT_TRUE(remove_loose_copies(view));
  auto files = object_files(s.view / "objects");
  EXPECT_EQ(files, std::vector<std::string>{mine.substr(0, 2) + "/" + mine.substr(2)});
  EXPECT_TRUE(has_object(s.view, both));  // still readable through the family
  EXPECT_TRUE(*has_local_objects(view));
  fs::remove(s.view / "objects" / files[0]);
  EXPECT_FALSE(*has_local_objects(view));  // empty fan-out directories do not count
}
