/*
 * Checks that removing a repository folder takes exactly that folder, using real directories below
 * a temporary root. A removal passes through a directory for folders moved aside, which must be
 * empty afterwards and is cleared of leftovers by a separate call. The last test covers how a git
 * repository is recognised.
 */
#include "src/git/repository_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "git_fixture.hpp"

namespace fs = std::filesystem;
using vesk::testing::TempDir;

TEST(RepositoryFolder, ARemovedFolderGoesWholeAndLeavesNothingAside) {
  TempDir root;
  const auto repo = root.path / "npub1owner" / "repo.git";
  vesk::testing::git(root.path, {"init", "--bare", "--quiet", repo.string()});
  std::ofstream(repo / "refs" / "heads" / "main") << std::string(40, 'a') << "\n";

  auto removed = vesk::git::remove_repository_folder(root.path, repo);
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_TRUE(fs::is_directory(repo.parent_path()));  // the owner directory is the caller's
  // is_empty throws for a missing path, so this also shows that the directory exists after the
  // removal.
  EXPECT_TRUE(fs::is_empty(vesk::git::moved_aside_dir(root.path)));

  auto again = vesk::git::remove_repository_folder(root.path, repo);
  ASSERT_TRUE(again);
  // Nothing left to remove is a success with the value false, distinct from an error.
  EXPECT_FALSE(*again);
}

TEST(RepositoryFolder, OnlyAFolderOfTheGitDataDirectoryIsRemoved) {
  TempDir root, elsewhere;
  const auto outside = elsewhere.path / "repo.git";
  fs::create_directories(outside);
  // Lies below the root and is still refused: being inside the data directory is not enough.
  const auto hidden = root.path / ".quorl" / "families";
  fs::create_directories(hidden);
  for (const auto& path : {outside, hidden, root.path}) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(vesk::git::remove_repository_folder(root.path, path));
    EXPECT_TRUE(fs::is_directory(path));
  }
}

TEST(RepositoryFolder, ALinkInPlaceOfTheFolderGoesAndNotWhatItPointsTo) {
  TempDir root, elsewhere;
  std::ofstream(elsewhere.path / "keep") << "x";
  const auto link = root.path / "npub1owner" / "repo.git";
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(elsewhere.path, link);
  auto removed = vesk::git::remove_repository_folder(root.path, link);
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_TRUE(*removed);
  // symlink_status looks at the link itself. Plain exists would follow it and could not tell a
  // removed link from a dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(elsewhere.path / "keep"));
}

TEST(RepositoryFolder, WhatAnInterruptedRemovalMovedAsideGoesAtTheNextStart) {
  TempDir root;
  const auto aside = vesk::git::moved_aside_dir(root.path);
  EXPECT_EQ(vesk::git::remove_moved_aside_folders(root.path), 0u);  // no directory yet
  fs::create_directories(aside / "repo.git-abc" / "refs" / "heads");
  fs::create_directories(aside / "other.git-def");
  std::ofstream(aside / "repo.git-abc" / "HEAD") << "ref: refs/heads/main\n";
  // The result counts the folders directly inside, two here, and not the files and directories
  // within them.
  EXPECT_EQ(vesk::git::remove_moved_aside_folders(root.path), 2u);
  EXPECT_TRUE(fs::is_empty(aside));
}

TEST(RepositoryFolder, AFolderWithoutHeadObjectsOrRefsIsNoGitRepository) {
  TempDir root;
  const auto repo = root.path / "repo.git";
  vesk::testing::git(root.path, {"init", "--bare", "--quiet", repo.string()});
  EXPECT_TRUE(vesk::git::is_git_repository_folder(repo));
  for (const char* part : {"HEAD", "objects", "refs"}) {
    SCOPED_TRACE(part);
    const auto copy = root.path / (std::string("without-") + part + ".git");
    fs::copy(repo, copy, fs::copy_options::recursive);
    // Each copy lacks a single part, so the refusal proves that this part is required by itself.
    fs::remove_all(copy / part);
    EXPECT_FALSE(vesk::git::is_git_repository_folder(copy));
  }
  EXPECT_FALSE(vesk::git::is_git_repository_folder(root.path / "missing.git"));
}
