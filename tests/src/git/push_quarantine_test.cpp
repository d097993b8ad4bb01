#include "src/git/storage/push_quarantine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "git_fixture.hpp"
#include "src/git/storage/quarantine_sweep.hpp"

namespace fs = std::filesystem;
using namespace vesk::git::storage;
using vesk::testing::TempDir;

namespace {

// A quarantine as git leaves it: a partial pack of `bytes` bytes.
fs::path plant(const fs::path& objects, const std::string& suffix, std::size_t bytes) {
  const fs::path dir = objects / (std::string(kIncomingQuarantinePrefix) + suffix);
  fs::create_directories(dir / "pack");
  std::ofstream(dir / "pack" / "tmp_pack_x") << std::string(bytes, 'p');
  return dir;
}

}  // namespace

TEST(PushQuarantine, RemovesOnlyWhatAppearedWhileItWasTheOnlyWriter) {
  TempDir t;
  const fs::path objects = t.path / "objects";
  fs::create_directories(objects);
  const fs::path older = plant(objects, "older", 10);

  {
    auto push = PushQuarantine::begin(objects);
    const fs::path mine = plant(objects, "mine", 300);
    const auto removed = push.remove_left_behind();
    EXPECT_EQ(removed.count, 1u);
    EXPECT_EQ(removed.bytes, 300u);
    EXPECT_FALSE(fs::exists(mine));
    // What was there before the push is not its own.
    EXPECT_TRUE(fs::exists(older));
  }

  // Another push writing into the same directory, or one that started
  // there since (a different spelling of it too): nothing is removed, as
  // the quarantine may be the other's.
  for (const bool other_still_runs : {true, false}) {
    SCOPED_TRACE(other_still_runs ? "another push runs" : "another push started and ended since");
    auto push = PushQuarantine::begin(objects);
    const fs::path left = plant(objects, other_still_runs ? "a" : "b", 5);
    {
      auto other = PushQuarantine::begin(t.path / "." / "objects");
      if (other_still_runs) EXPECT_EQ(push.remove_left_behind().count, 0u);
    }
    if (!other_still_runs) EXPECT_EQ(push.remove_left_behind().count, 0u);
    EXPECT_TRUE(fs::exists(left));
  }

  // Once every earlier writer has ended, a new push is alone again.
  auto push = PushQuarantine::begin(objects);
  const fs::path mine = plant(objects, "again", 1);
  EXPECT_EQ(push.remove_left_behind().count, 1u);
  EXPECT_FALSE(fs::exists(mine));
}

TEST(PushQuarantine, TheStartUpSweepTakesEveryRepositorysQuarantinesAndNothingElse) {
  TempDir t;
  const fs::path root = t.path;
  const std::vector<fs::path> left = {
      plant(root / ".quorl" / "families" / "sha1" / "repo.git" / "objects", "f", 100),
      plant(root / ".quorl" / "families" / "sha256" / "other.git" / "objects", "g", 100),
      plant(root / "npub1owner" / "repo.git" / "objects", "v", 100),
      plant(root / "prs" / std::string(64, 'a') / "repo.git" / "objects", "p", 100),
  };
  const std::vector<fs::path> kept = {
      // Not below a repository's objects, or in a folder of the server's own.
      plant(root / "npub1owner" / "repo.git", "outside-objects", 1),
      plant(root / ".archive" / "npub1owner" / "repo.git" / "objects", "archive", 1),
      plant(root / "npub1owner" / "not-a-repo" / "objects", "not-a-repo", 1),
  };
  const fs::path file = root / "npub1owner" / "repo.git" / "objects" / "tmp_objdir-incoming-file";
  std::ofstream(file) << "f";

  const auto removed = sweep_push_quarantines(root);
  EXPECT_EQ(removed.count, 4u);
  EXPECT_EQ(removed.bytes, 400u);
  for (const auto& dir : left) EXPECT_FALSE(fs::exists(dir)) << dir;
  for (const auto& dir : kept) EXPECT_TRUE(fs::exists(dir)) << dir;
  EXPECT_TRUE(fs::exists(file));
  // An empty or missing root is nothing to do.
  EXPECT_EQ(sweep_push_quarantines(root / "missing").count, 0u);
}
