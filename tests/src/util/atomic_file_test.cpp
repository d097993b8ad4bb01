/*
 * Runs the atomic file writer against a scratch directory and inspects what is left on disk. The
 * fixture gives a test its own empty directory and deletes it afterwards. The tests then check the
 * result of a write together with the file's content, its mode and the number of leftover
 * temporaries, on success as well as on failure.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/util/atomic_file.hpp"

namespace vesk::atomic_file {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent test processes out of each other's directories.
    dir_ = fs::temp_directory_path() / ("vesk-atomic-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  int stray_temporaries() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().starts_with(".tmp")) ++n;
    return n;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(AtomicFile, ReplacesContentAndLeavesOwnerOnlyMode) {
  auto target = dir_ / "state.json";
  std::ofstream(target) << "old content that is longer";
  // The old file starts as 0644, so the 0600 checked below cannot simply be its mode carried over.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  ASSERT_TRUE(write(target, std::string_view("{\n  \"version\": 1\n}")));
  EXPECT_EQ(read(target), "{\n  \"version\": 1\n}");
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stray_temporaries(), 0);
  ASSERT_TRUE(write(target, std::string_view("")));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(AtomicFile, FailuresLeaveNothingBehind) {
  // Missing directory: the temporary file cannot be created.
  auto missing = write(dir_ / "nope" / "state.json", std::string_view("x"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(dir_ / "nope"));

  // A directory where the file should go: the rename fails, the temporary goes.
  fs::create_directory(dir_ / "occupied");
  // The occupied directory is not empty, so it cannot be replaced by first removing it as an empty
  // one.
  std::ofstream(dir_ / "occupied" / "keep") << "x";
  auto r = write(dir_ / "occupied", std::string_view("data"));
  ASSERT_FALSE(r);
  EXPECT_EQ(stray_temporaries(), 0);
  EXPECT_TRUE(fs::is_directory(dir_ / "occupied"));

  auto root = write("/", std::string_view("x"));
  ASSERT_FALSE(root);
  // Comparing the message shows that the path itself was rejected, rather than some later file
  // operation failing.
  EXPECT_EQ(root.error().message(), "snapshot path has no parent");
  EXPECT_EQ(write("", std::string_view("x")).error().message(), "snapshot path has no parent");
}

}  // namespace
}  // namespace vesk::atomic_file
