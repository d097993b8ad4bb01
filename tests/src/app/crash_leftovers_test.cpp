/*
 * Fills a temporary git data directory and relay data directory from two lists of paths, debris
 * and lookalikes, then runs one removal pass over both. The counts in the result must match the
 * first list kind by kind, and the second list must still be on disk. The expected counts follow
 * from the first list, so a path added there needs its count raised too.
 */
#include "src/app/crash_leftovers.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "src/git/migration/journal.hpp"
#include "support/server_fixture.hpp"

namespace fs = std::filesystem;

// Each kind of leftover goes and is counted; a name of the same shape from
// no interrupted write, and a migration file of this very process, stay.
TEST(CrashLeftovers, OnlyWhatAnInterruptedWriteLeftIsRemoved) {
  vesk::testing::TempDir dir;
  const auto git = dir.path() / "git";
  const auto relay = dir.path() / "relay";
  const auto journals = vesk::git::migration::journal_dir(git);
  const std::string hash(64, 'b');
  const std::vector<fs::path> leftovers{
      git / ".quorl" / "removing" / "repo.git-abcdef",
      git / ".archive" / "npub1owner" / "repo-17.tar.tar.gz.tmp",
      journals / ("." + hash + ".json.pending-1"),
      git / ".quorl" / ".storage-version.pending-77",
      git / ".tmpA1b2C3",
      git / ".quorl" / "staging" / ".tmpzzzzzz",
      relay / "holding" / ".tmp000000",
      // Beside the pair marks.
      relay / ".tmpA1b2C3",
      git / ".quorl" / ".tmpq1w2e3",
  };
  // Near misses: the pending name carries this process's own id, `.tmpA1b2C3d` has seven
  // characters after `.tmp` instead of six, `.tmp-1b2C3` has a hyphen among them, and the last two
  // are well-formed names in folders where they must stay.
  const std::vector<fs::path> kept{
      journals / ("." + hash + ".json.pending-" + std::to_string(::getpid())),
      journals / (hash + ".json"),
      git / ".archive" / "npub1owner" / "repo-17.tar.gz",
      git / ".tmpA1b2C3d",
      git / ".tmp-1b2C3",
      git / "npub1owner" / ".tmpA1b2C3",
      relay / "tombstones" / ".tmpA1b2C3",
  };
  for (const auto& path : leftovers) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "partial";
  }
  // The moved-aside repository has to be a folder with content, so the file just written gives way
  // to a directory with a child.
  fs::remove(leftovers[0]);
  fs::create_directories(leftovers[0] / "refs");
  for (const auto& path : kept) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "kept";
  }

  const auto removed = vesk::server::remove_crash_leftovers(git, relay);
  EXPECT_EQ(removed.moved_aside_folders, 1u);
  EXPECT_EQ(removed.archive_temporaries, 1u);
  // The journal's pending file and the storage-version one.
  EXPECT_EQ(removed.migration_temporaries, 2u);
  EXPECT_EQ(removed.write_temporaries, 5u);
  for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}
