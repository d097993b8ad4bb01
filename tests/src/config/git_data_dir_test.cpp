#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config_fixture.hpp"
#include "src/config/git_data_dir.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;

class TempGitDir : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("vesk-tmpgit-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    config_ = testing::defaults();
    config_.database_backend = DatabaseBackend::Memory;
    dir_ = tmp_ / "vesk-quorl-git";
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    fs::remove_all(tmp_);
  }
  unsigned mode() const {
    struct stat st {};
    ::lstat(dir_.c_str(), &st);
    return st.st_mode & 07777;
  }
  fs::path tmp_, dir_;
  Config config_;
};

TEST_F(TempGitDir, CreatedPrivateOrTightened) {
  ASSERT_EQ(config_.effective_git_data_path(), dir_.string());
  ASSERT_TRUE(prepare_git_data_directory(config_));
  EXPECT_EQ(mode(), 0700u);
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  ASSERT_TRUE(prepare_git_data_directory(config_));
  EXPECT_EQ(mode(), 0700u);
}

TEST_F(TempGitDir, PlantedDirectoriesAreRefused) {
  fs::create_directory(tmp_ / "elsewhere");
  fs::create_directory_symlink(tmp_ / "elsewhere", dir_);
  auto link = prepare_git_data_directory(config_);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "Failed to prepare temporary git data directory " + dir_.string());
  fs::remove(dir_);

  if (::geteuid() != 0) GTEST_SKIP() << "handing the directory to another user needs root";
  fs::create_directory(dir_);
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  auto foreign = prepare_git_data_directory(config_);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().root_cause(), "owned by another user");
}

TEST_F(TempGitDir, OtherPathsAreLeftAlone) {
  config_.git_data_path = (tmp_ / "mine").string();
  EXPECT_TRUE(prepare_git_data_directory(config_));
  EXPECT_FALSE(fs::exists(tmp_ / "mine"));
}

}  // namespace
}  // namespace vesk::config
