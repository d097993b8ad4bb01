#include "src/git/data_directory_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "git_fixture.hpp"

namespace fs = std::filesystem;
using vesk::git::DataDirectory;
using vesk::testing::TempDir;

namespace {

std::optional<std::string> holder_of(const DataDirectory& dir) {
  auto holder = vesk::git::data_directory_holder(dir);
  if (!holder) return std::nullopt;
  return holder->description();
}

// Another process's lock on the directory, as far as flock can tell: a
// descriptor of its own.
int hold_elsewhere(const fs::path& dir, int how) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, how | LOCK_NB), 0);
  return fd;
}

}  // namespace

TEST(DataDirectoryLock, OneHolderAtATimeNamedInTheRefusalAndFreeOnceDropped) {
  TempDir root;
  const auto dir = vesk::git::git_data_directory(root.path);
  // A look creates nothing.
  EXPECT_FALSE(holder_of(dir));
  EXPECT_TRUE(fs::is_empty(root.path));

  const std::string holder = "a vesk-quorl server (pid " + std::to_string(::getpid()) + ")";
  {
    auto held = vesk::git::lock_data_directory(dir, "serve", "stop it");
    ASSERT_TRUE(held) << held.error().display();
    EXPECT_EQ(holder_of(dir), holder);
    // Another open of the directory is another holder, also in this process.
    auto second = vesk::git::lock_data_directory(dir, "cleanup-empty-repos", "stop it");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), platform::ErrorKind::Busy);
    EXPECT_EQ(second.error().display(), holder + " is using the data in " + root.path.string() + "; stop it");
  }
  EXPECT_FALSE(holder_of(dir));
  auto again = vesk::git::lock_data_directory(dir, "cleanup-empty-repos", "stop it");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(holder_of(dir), "vesk-quorl cleanup-empty-repos (pid " + std::to_string(::getpid()) + ")");
  EXPECT_EQ(dir.holder_file, root.path / ".quorl" / "server.lock");
  EXPECT_EQ(vesk::git::relay_data_directory(root.path).holder_file, root.path / "server.lock");
}

// Operators delete "stale" lock files: the lock is on the directory, and the
// file only named the holder.
TEST(DataDirectoryLock, RemovingTheHolderFileLosesOnlyTheName) {
  TempDir root;
  for (const auto& dir : {vesk::git::git_data_directory(root.path), vesk::git::relay_data_directory(root.path)}) {
    auto held = vesk::git::lock_data_directory(dir, "serve", "stop it");
    ASSERT_TRUE(held) << held.error().display();
    ASSERT_TRUE(fs::remove(dir.holder_file));
    EXPECT_EQ(holder_of(dir), "another vesk-quorl process");
    auto second = vesk::git::try_lock_data_directory(dir, "serve");
    ASSERT_TRUE(second) << second.error().display();
    ASSERT_TRUE(std::holds_alternative<vesk::git::DataHolder>(*second));
    EXPECT_EQ(std::get<vesk::git::DataHolder>(*second).pid, 0);
    EXPECT_FALSE(fs::exists(dir.holder_file));
  }
}

TEST(DataDirectoryLock, AHolderThatWroteNoNameOrIsGoneIsStillAHolder) {
  TempDir root;
  const auto dir = vesk::git::git_data_directory(root.path);
  fs::create_directories(dir.holder_file.parent_path());
  const int fd = hold_elsewhere(root.path, LOCK_EX);
  // The last text is what a holder that has since ended left behind.
  for (const std::string text : {"", "garbage", "12 Serve\n", "-3 serve\n", "2147483646 serve\n"}) {
    std::ofstream(dir.holder_file, std::ios::trunc) << text;
    EXPECT_EQ(holder_of(dir), "another vesk-quorl process") << text;
  }
  ::close(fd);
  EXPECT_FALSE(holder_of(dir));
}

TEST(DataDirectoryLock, ALookDoesNotMakeATakerGiveUp) {
  TempDir root;
  const auto dir = vesk::git::git_data_directory(root.path);
  // A look that holds its shared lock for a moment, as a dry run's does.
  const int fd = hold_elsewhere(root.path, LOCK_SH);
  std::thread look([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(fd);
  });
  auto taken = vesk::git::lock_data_directory(dir, "serve", "");
  look.join();
  EXPECT_TRUE(taken) << taken.error().display();
}

TEST(DataDirectoryLock, OnlyADirectoryAServerHasUsedIsServerGitData) {
  TempDir root;
  const auto empty = root.path / "empty";
  const auto file = root.path / "file";
  const auto locked_only = root.path / "locked-only";
  const auto used = root.path / "used";
  fs::create_directories(empty);
  std::ofstream(file) << "x";
  // What an earlier command left in a wrong directory: a lock file, no data.
  fs::create_directories(locked_only / ".quorl");
  std::ofstream(locked_only / ".quorl" / "server.lock") << "1 cleanup-empty-repos\n";
  fs::create_directories(used / ".quorl");
  std::ofstream(used / ".quorl" / "storage-version") << "1\n";
  // An older server's install: repositories under their owner, no version.
  const auto older = root.path / "older";
  fs::create_directories(older / "npub1ap3r5h9h84x02e3uc37h87dm6pj02aukfdxde2qrh5pmzk5ked0savztnr" / "repo.git");

  const std::string unused = " is not one a vesk-quorl server has used: it has no .quorl/storage-version, which every "
                             "start of the server writes (check --git-data-path)";
  struct Case {
    fs::path path;
    std::optional<std::string> error;
    platform::ErrorKind kind = platform::ErrorKind::InvalidInput;
  } cases[] = {
      {root.path / "missing", " does not exist (check --git-data-path)", platform::ErrorKind::NotFound},
      {file, " is not a directory (check --git-data-path)"},
      {empty, unused},
      {locked_only, unused},
      {older, " is not one a vesk-quorl server has used: it holds the repositories of an older vesk-quorl server, "
              "which a `serve` on it upgrades first (then run this again)"},
      {used, std::nullopt},
  };
  for (const auto& c : cases) {
    auto checked = vesk::git::require_server_git_data(c.path);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error().display();
      continue;
    }
    ASSERT_FALSE(checked) << c.path;
    EXPECT_EQ(checked.error().display(), "Git data directory " + c.path.string() + *c.error);
    EXPECT_EQ(checked.error().kind(), c.kind) << c.path;
  }
  EXPECT_TRUE(fs::is_empty(empty));
  EXPECT_FALSE(fs::exists(root.path / "missing"));
}
