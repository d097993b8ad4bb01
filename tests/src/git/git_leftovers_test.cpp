#include "src/git/storage/git_leftovers.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "git_fixture.hpp"
#include "platform/process/child.hpp"
#include "platform/process/run_marker.hpp"
#include "platform/process/spawn.hpp"
#include "support/eventually.hpp"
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

  auto write_of = DirectObjectWrite::begin(objects);
  const std::vector<fs::path> its{objects / "pack" / "tmp_pack_mine", objects / "pack" / "tmp_idx_mine",
                                  objects / "cd" / "tmp_obj_mine"};
  for (const auto& p : its) write(p, "12345");
  write(objects / "pack" / "pack-5555.keep", "fetch-pack 999999999 on " + host() + "\n");

  const auto removed = write_of.end(true);
  EXPECT_EQ(removed.temporary_files, 3u);
  EXPECT_EQ(removed.bytes, 15u);
  EXPECT_EQ(removed.keep_files, 1u);
  for (const auto& p : its) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(older_pack));
  EXPECT_TRUE(fs::exists(older_loose));
}

// Two fetches into one directory at once (a primary and its hedge): the
// one that fails first leaves the other's temporaries alone; what it left
// goes once the other has ended too, however that one ended. One that ends
// well alone removes nothing.
TEST(DirectObjectWrite, AFailedWriteLeavesWhatAnotherWritesBesideIt) {
  for (const bool other_fails : {false, true}) {
    SCOPED_TRACE(other_fails ? "the other fails too" : "the other lands");
    TempDir t;
    const fs::path objects = t.path / "objects";
    const fs::path pack = objects / "pack";
    fs::create_directories(pack);
    auto primary = DirectObjectWrite::begin(objects);
    write(pack / "tmp_pack_primary", "p");
    auto hedge = DirectObjectWrite::begin(objects);
    write(pack / "tmp_pack_hedge", "h");

    EXPECT_FALSE(primary.end(true).any());
    EXPECT_TRUE(fs::exists(pack / "tmp_pack_hedge"));
    EXPECT_TRUE(fs::exists(pack / "tmp_pack_primary"));
    if (!other_fails) {
      // The hedge's git installs its pack: a temporary no more.
      fs::rename(pack / "tmp_pack_hedge", pack / "pack-1234.pack");
      write(pack / "pack-1234.idx", "i");
    }
    const auto removed = hedge.end(other_fails);
    EXPECT_EQ(removed.temporary_files, other_fails ? 2u : 1u);
    EXPECT_FALSE(fs::exists(pack / "tmp_pack_primary"));
    EXPECT_FALSE(fs::exists(pack / "tmp_pack_hedge"));
    if (!other_fails) {
      EXPECT_TRUE(fs::exists(pack / "pack-1234.pack"));
      EXPECT_TRUE(fs::exists(pack / "pack-1234.idx"));
    }
  }
  TempDir t;
  auto alone = DirectObjectWrite::begin(t.path / "objects");
  write(t.path / "objects" / "pack" / "tmp_pack_someone_elses", "x");
  EXPECT_FALSE(alone.end(false).any());
  EXPECT_TRUE(fs::exists(t.path / "objects" / "pack" / "tmp_pack_someone_elses"));
}

// A keep file goes only when its writer is known to be gone, judged by more
// than the writer's name: a process of that pid that has ended (a zombie
// not reaped yet), that started after the keep was written (it only got
// the pid again), that is no git, or that carries the mark of another data
// directory's server is not the writer.
TEST(GitLeftovers, AKeepFileGoesOnlyOnceItsWriterIsGone) {
  TempDir t;
  const fs::path root = t.path / "git";
  const LocalGitStorage storage(root);
  const auto key = *FamilyKey::make(ObjectFormat::Sha1, "repo");
  ASSERT_TRUE(storage.ensure_family(key));
  const fs::path pack = storage.family_repo_path(key) / "objects" / "pack";
  const std::string scope = (t.path / "git").string();
  platform::process::mark_children(scope);

  boost::asio::io_context io;
  auto start = [&](std::string program, std::vector<std::string> args) {
    platform::process::Command cmd(std::move(program), std::move(args));
    cmd.stdin_mode = platform::process::Stdio::Pipe;
    auto child = platform::process::Child::spawn(io.get_executor(), cmd);
    EXPECT_TRUE(child) << child.error().display();
    return std::move(*child);
  };
  auto ours = start("git", {"cat-file", "--batch"});
  auto elsewhere = start("env", {std::string(platform::process::kRunMarkerVariable) + "=other:/elsewhere", "git",
                                 "cat-file", "--batch"});
  auto no_git = start("sleep", {"60"});
  platform::process::Command quick("git", {"--version"});
  auto zombie = platform::process::spawn(quick);
  ASSERT_TRUE(zombie);
  ASSERT_TRUE(vesk::testing::eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(zombie->pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    return text.find(") Z ") != std::string::npos;
  }));
  // env has become git by now.
  ASSERT_TRUE(vesk::testing::eventually([&] {
    std::ifstream comm("/proc/" + std::to_string(elsewhere.pid()) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "git";
  }));

  const struct {
    const char* what;
    int pid;
    bool written_before_it_started;
    bool goes;
  } cases[] = {
      {"its git runs", ours.pid(), false, false},
      {"a zombie", zombie->pid, false, true},
      {"its pid now names a later git", ours.pid(), true, true},
      {"its pid names no git", no_git.pid(), false, true},
      {"a git of another data directory's server", elsewhere.pid(), false, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const fs::path keep = pack / ("pack-" + std::to_string(i) + ".keep");
    write(keep, "fetch-pack " + std::to_string(cases[i].pid) + " on " + host() + "\n");
    if (cases[i].written_before_it_started)
      fs::last_write_time(keep, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  const auto swept = remove_git_leftovers(root);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(fs::exists(pack / ("pack-" + std::to_string(i) + ".keep")), !cases[i].goes);
  }
  EXPECT_EQ(swept.keep_files, 4u);
  int st = 0;
  ::waitpid(zombie->pid, &st, 0);
}

// A git that writes straight into an object directory (its repository's, or
// the one GIT_OBJECT_DIRECTORY names, as a thin view's writes go to its
// family): what one that fails left there goes as it ends, what one that
// lands made stays, and the temporaries another writer had there before
// stay either way.
TEST(RunWritingObjects, WhatAGitThatFailsLeftGoesAndWhatOneThatLandsStays) {
  TempDir t;
  const fs::path source = t.path / "source.git";
  git(t.path, {"init", "--bare", "--quiet", source.string()});
  std::string blobs;
  for (int i = 0; i < 120; ++i)
    blobs += git(source, {"hash-object", "-w", "--stdin"}, "blob " + std::to_string(i)) + "\n";
  platform::process::Command pack_cmd("git", {"pack-objects", "--stdout", "-q"});
  pack_cmd.cwd = source;
  auto packed = platform::process::run_capture(pack_cmd, blobs);
  ASSERT_TRUE(packed && packed->status.success());
  const std::string whole = packed->stdout_data;

  const struct {
    const char* what;
    bool into_family;
    bool lands;
  } cases[] = {
      {"into its repository, cut short", false, false},
      {"into its family, cut short", true, false},
      {"into its family, whole", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const fs::path repo = d.path / "repo.git", family = d.path / "family.git";
    git(d.path, {"init", "--bare", "--quiet", repo.string()});
    git(d.path, {"init", "--bare", "--quiet", family.string()});
    const fs::path written = (c.into_family ? family : repo) / "objects" / "pack";
    const fs::path someone_elses = written / "tmp_pack_someone_else";
    write(someone_elses);
    fs::last_write_time(someone_elses, fs::file_time_type::clock::now() - std::chrono::hours(1));

    platform::process::Command cmd("git", {"index-pack", "--stdin"});
    cmd.cwd = repo;
    if (c.into_family) cmd.env("GIT_OBJECT_DIRECTORY", (family / "objects").string());
    const std::string_view input = c.lands ? std::string_view(whole) : std::string_view(whole).substr(0, whole.size() / 2);
    auto r = run_writing_objects(cmd, input);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status.success(), c.lands) << r->stderr_data;

    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(written, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    if (c.lands) {
      ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
      EXPECT_TRUE(names[0].starts_with("pack-") && names[0].ends_with(".idx"));
      EXPECT_TRUE(names[1].starts_with("pack-") && names[1].ends_with(".pack"));
    } else {
      EXPECT_EQ(names, std::vector<std::string>{"tmp_pack_someone_else"});
    }
    EXPECT_TRUE(fs::exists(someone_elses));
    if (c.into_family) {
      EXPECT_TRUE(fs::is_empty(repo / "objects" / "pack"));
    }
  }
}
