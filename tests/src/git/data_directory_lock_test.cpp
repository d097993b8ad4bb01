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
using vesk::testing::TempDir;

TEST(DataDirectoryLock, OneHolderAtATimeNamedInTheRefusalAndFreeOnceDropped) {
  TempDir root;
  // A look creates nothing.
  EXPECT_FALSE(vesk::git::data_directory_in_use_by(root.path));
  EXPECT_FALSE(fs::exists(root.path / ".quorl"));

  const std::string holder = "a vesk-quorl server (pid " + std::to_string(::getpid()) + ")";
  {
    auto held = vesk::git::lock_data_directory(root.path, "serve", "stop it");
    ASSERT_TRUE(held) << held.error().display();
    EXPECT_EQ(vesk::git::data_directory_in_use_by(root.path), holder);
    // Another open of the file is another holder, also in this process.
    auto second = vesk::git::lock_data_directory(root.path, "cleanup-empty-repos", "stop it");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), platform::ErrorKind::Busy);
    EXPECT_EQ(second.error().display(), holder + " is using the data in " + root.path.string() + "; stop it");
  }
  EXPECT_FALSE(vesk::git::data_directory_in_use_by(root.path));
  auto again = vesk::git::lock_data_directory(root.path, "cleanup-empty-repos", "stop it");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(vesk::git::data_directory_in_use_by(root.path),
            "vesk-quorl cleanup-empty-repos (pid " + std::to_string(::getpid()) + ")");
}

TEST(DataDirectoryLock, AHolderThatWroteNoNameIsStillAHolder) {
  TempDir root;
  const auto path = vesk::git::data_directory_lock_path(root.path);
  fs::create_directories(path.parent_path());
  for (const std::string text : {"", "garbage", "12 Serve\n", "-3 serve\n"}) {
    std::ofstream(path, std::ios::trunc) << text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(vesk::git::data_directory_in_use_by(root.path), "another vesk-quorl process") << text;
    ::close(fd);
  }
}

TEST(DataDirectoryLock, ALookDoesNotMakeATakerGiveUp) {
  TempDir root;
  { ASSERT_TRUE(vesk::git::lock_data_directory(root.path, "serve", "")); }
  // A look that holds its shared lock for a moment, as a dry run's does.
  const int fd = ::open(vesk::git::data_directory_lock_path(root.path).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0);
  std::thread look([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(fd);
  });
  auto taken = vesk::git::lock_data_directory(root.path, "serve", "");
  look.join();
  EXPECT_TRUE(taken) << taken.error().display();
}
