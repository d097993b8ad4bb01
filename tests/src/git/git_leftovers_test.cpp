#include "src/git/storage/git_leftovers.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "git_fixture.hpp"
#include "platform/process/child.hpp"
#include "src/git/storage/local_git_storage.hpp"

namespace fs = std::filesystem;
using namespace vesk::git::storage;
using vesk::testing::git;
using vesk::testing::TempDir;

namespace {

void write(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string host() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

}  // namespace

// Everything a killed git leaves goes, in families, owner and contributor
// repositories; whatever merely looks alike, and the server's own locks,
// stay.
TEST(GitLeftovers, WhatKilledGitLeavesGoesAndNothingElse) {
  TempDir t;
  const fs::path root = t.path / "git";
  const LocalGitStorage storage(root);
  const auto key = *FamilyKey::make(ObjectFormat::Sha1, "repo");
  ASSERT_TRUE(storage.ensure_family(key));
  const fs::path family = storage.family_repo_path(key);
  const std::string blob = git(family, {"hash-object", "-w", "--stdin"}, std::string("kept\n"));
  const std::string tree = git(family, {"mktree"}, "100644 blob " + blob + "\tkept.txt\n");
  const std::string tip = git(family, {"commit-tree", tree, "-m", "tip"});
  const fs::path view = root / "npub1owner" / "repo.git";
  ASSERT_TRUE(storage.create_thin_view(key, view));
  const fs::path prs = root / "prs" / std::string(64, 'a') / "repo.git";
  ASSERT_TRUE(storage.create_thin_view(key, prs));
  const fs::path pack = family / "objects" / "pack";

  // A root half written: its retention ref made, its negotiation ref still
  // locked when the transaction was cut.
  const std::string retained = internal_ref_name(kRetainedPrefix, "refs/heads/main", tip);
  const std::string bases = internal_ref_name(kBasesPrefix, "refs/heads/main", tip);
  git(family, {"update-ref", retained, tip});
  write(family / (bases + ".lock"), tip + "\n");

  // A git that is still running on this host, as git.
  boost::asio::io_context io;
  platform::process::Command live_git("git", {"cat-file", "--batch"});
  live_git.stdin_mode = platform::process::Stdio::Pipe;
  live_git.cwd = family;
  auto live = platform::process::Child::spawn(io.get_executor(), live_git);
  ASSERT_TRUE(live) << live.error().display();

  const std::vector<fs::path> removed{
      pack / "tmp_pack_Ab12Cd",
      pack / "tmp_idx_Ab12Cd",
      pack / ".tmp-4242-pack-0123.pack",
      family / "objects" / "3f" / "tmp_obj_Zz9Yy8",
      pack / "pack-1111.keep",  // its writer is gone; its pack never got an index
      pack / "pack-1111.pack",
      pack / "pack-2222.keep",  // written under another host name
      family / "packed-refs.lock",
      family / "config.lock",
      family / "shallow.lock",
      family / (bases + ".lock"),
      view / "HEAD.lock",
      view / "refs" / "heads" / "main.lock",
      prs / "refs" / "nostr" / (std::string(64, 'e') + ".lock"),
      root / ".quorl" / "families" / "sha1" / ".family-Ab3dEf6hIj9k",
      root / "npub1owner" / ".view-0123456789ab",
  };
  const std::vector<fs::path> kept{
      pack / "pack-2222.pack",
      pack / "pack-2222.idx",
      pack / "pack-3333.keep",  // made by hand
      pack / "pack-3333.pack",  // no index, and no dead writer says it is unfinished
      pack / "pack-4444.keep",  // its git still runs
      family / "objects" / "3f" / std::string(38, '1'),
      family / "objects" / "tmp_obj_outside",
      root / ".quorl" / "server.lock",
      root / ".lifecycle-locks" / "repo.lock",
      root / ".quorl" / "families" / "sha1" / ".family-short",
      root / "npub1owner" / ".view-notes-of-mine",
      root / "npub1owner" / "notes.lock",
      root / ".archive" / "npub1owner" / "repo.git" / "HEAD.lock",
  };
  for (const auto& p : removed) write(p, "partial");
  write(pack / "pack-1111.keep", "fetch-pack 999999999 on " + host() + "\n");
  write(pack / "pack-2222.keep", "receive-pack " + std::to_string(live->pid()) + " on another-host\n");
  for (const auto& dir : {removed[14], removed[15]}) {
    fs::remove(dir);
    write(dir / "objects" / "pack" / "tmp_pack_1", "p");
  }
  for (const auto& p : kept) write(p, "kept");
  write(pack / "pack-4444.keep", "fetch-pack " + std::to_string(live->pid()) + " on " + host() + "\n");
  fs::remove(kept[9]);
  fs::create_directories(kept[9]);

  const auto swept = remove_git_leftovers(root);
  EXPECT_EQ(swept.temporary_files, 4u);
  EXPECT_EQ(swept.bytes, 4u * 7u + 7u);
  EXPECT_EQ(swept.keep_files, 2u);
  EXPECT_EQ(swept.unindexed_packs, 1u);
  EXPECT_EQ(swept.lock_files, 7u);
  EXPECT_EQ(swept.staging_folders, 2u);
  EXPECT_EQ(swept.roots_completed, 1u);
  for (const auto& p : removed) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(git(family, {"rev-parse", bases}), tip);
  // The views stay usable.
  EXPECT_EQ(git(view, {"cat-file", "-t", tip}), "commit");

  // A second sweep finds nothing.
  EXPECT_FALSE(remove_git_leftovers(root).any());
  (void)live->kill(SIGKILL);
}

// A command's leftovers are only what appeared while it ran.
TEST(DirectObjectWrite, OnlyWhatAppearedWhileTheCommandRanGoes) {
  TempDir t;
  const fs::path objects = t.path / "objects";
  const fs::path older_pack = objects / "pack" / "tmp_pack_older";
  const fs::path older_loose = objects / "ab" / "tmp_obj_older";
  write(older_pack);
  write(older_loose);
  fs::last_write_time(older_loose, fs::file_time_type::clock::now() - std::chrono::hours(1));

  const auto write_of = DirectObjectWrite::begin(objects);
  const std::vector<fs::path> its{objects / "pack" / "tmp_pack_mine", objects / "pack" / "tmp_idx_mine",
                                  objects / "cd" / "tmp_obj_mine"};
  for (const auto& p : its) write(p, "12345");
  write(objects / "pack" / "pack-5555.keep", "fetch-pack 999999999 on " + host() + "\n");

  const auto removed = write_of.remove_left_behind();
  EXPECT_EQ(removed.temporary_files, 3u);
  EXPECT_EQ(removed.bytes, 15u);
  EXPECT_EQ(removed.keep_files, 1u);
  for (const auto& p : its) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(older_pack));
  EXPECT_TRUE(fs::exists(older_loose));
}
