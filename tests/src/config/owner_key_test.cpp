// The owner key on a real file system: each test runs in a fresh working
// directory with the key variables cleared.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/config/config.hpp"
#include "test_keys.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;

class OwnerKey : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("vesk-owner-key-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "creds");
    fs::current_path(dir_);
    ::unsetenv("CREDENTIALS_DIRECTORY");
    ::unsetenv("VESK_RELAY_OWNER_NSEC");
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
    ::unsetenv("CREDENTIALS_DIRECTORY");
    ::unsetenv("VESK_RELAY_OWNER_NSEC");
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void credentials() { ::setenv("CREDENTIALS_DIRECTORY", (dir_ / "creds").c_str(), 1); }

  fs::path old_, dir_;
};

TEST_F(OwnerKey, GeneratedOnceWithOwnerOnlyModeAndReloaded) {
  auto first = Config::load_relay_owner_key();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->starts_with("nsec1"));
  EXPECT_EQ(mode(".relay-owner.nsec"), 0600u);
  EXPECT_EQ(read(".relay-owner.nsec"), *first);  // no line end
  // Nothing but the key file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  auto second = Config::load_relay_owner_key();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST_F(OwnerKey, SourcesInOrder) {
  // A credential wins over the variable, even an invalid one.
  credentials();
  std::ofstream(dir_ / "creds" / "relay_owner_nsec") << "  " << testing::nsec(1) << "\n";
  ::setenv("VESK_RELAY_OWNER_NSEC", "garbage", 1);
  EXPECT_EQ(Config::load_relay_owner_key().value(), testing::nsec(1));

  // No credential file: the variable, trimmed, hex accepted.
  fs::remove(dir_ / "creds" / "relay_owner_nsec");
  ::setenv("VESK_RELAY_OWNER_NSEC", (" " + testing::secret_hex(2) + "\n").c_str(), 1);
  EXPECT_EQ(Config::load_relay_owner_key().value(), testing::secret_hex(2));
  EXPECT_FALSE(fs::exists(".relay-owner.nsec"));

  // A symbolic link to a regular credential file is fine.
  std::ofstream(dir_ / "real") << testing::nsec(3);
  fs::create_symlink(dir_ / "real", dir_ / "creds" / "relay_owner_nsec");
  EXPECT_EQ(Config::load_relay_owner_key().value(), testing::nsec(3));
}

TEST_F(OwnerKey, PresentButUnusableSourcesStopTheStart) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  };
  const auto cred = (dir_ / "creds" / "relay_owner_nsec").string();
  std::vector<Case> cases = {
      {"credential is a directory",
       [&] {
         credentials();
         fs::create_directory(cred);
       },
       "Relay owner credential '" + cred + "' is not a regular file"},
      {"credential is empty",
       [&] {
         credentials();
         std::ofstream(cred) << " \n";
       },
       "Relay owner credential '" + cred + "' is empty"},
      {"credential is invalid",
       [&] {
         credentials();
         std::ofstream(cred) << "nope";
       },
       "Invalid relay owner nsec in relay_owner_nsec credential"},
      {"variable blank", [&] { ::setenv("VESK_RELAY_OWNER_NSEC", "   ", 1); },
       "VESK_RELAY_OWNER_NSEC is set but empty; unset it to load/generate .relay-owner.nsec, or provide a valid "
       "nsec"},
      {"variable invalid", [&] { ::setenv("VESK_RELAY_OWNER_NSEC", "nsec1zzz", 1); },
       "Invalid relay owner nsec in VESK_RELAY_OWNER_NSEC"},
      {"key file empty", [&] { std::ofstream(".relay-owner.nsec") << ""; },
       "Invalid relay owner nsec in relay owner key file .relay-owner.nsec"},
      // A link in the working directory is not followed for the secret.
      {"key file is a symbolic link",
       [&] {
         std::ofstream(dir_ / "elsewhere") << testing::nsec(4);
         fs::create_symlink(dir_ / "elsewhere", ".relay-owner.nsec");
       },
       "Failed to secure relay owner key file .relay-owner.nsec"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ::unsetenv("CREDENTIALS_DIRECTORY");
    ::unsetenv("VESK_RELAY_OWNER_NSEC");
    fs::remove_all(cred);
    fs::remove(".relay-owner.nsec");
    tc.arrange();
    auto r = Config::load_relay_owner_key();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.message);
    // The secret never shows in the error.
    EXPECT_EQ(r.error().display().find(testing::nsec(4)), std::string::npos);
  }
  // A failing key file is never replaced by a generated one.
  fs::remove(".relay-owner.nsec");
  std::ofstream(".relay-owner.nsec") << "";
  EXPECT_FALSE(Config::load_relay_owner_key());
  EXPECT_EQ(fs::file_size(".relay-owner.nsec"), 0u);
}

TEST_F(OwnerKey, CredentialDirectoryProblemsOtherThanMissingStopTheStart) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads through any mode";
  credentials();
  std::ofstream(dir_ / "creds" / "relay_owner_nsec") << testing::nsec(1);
  fs::permissions(dir_ / "creds", fs::perms::none);
  ::setenv("VESK_RELAY_OWNER_NSEC", testing::nsec(2).c_str(), 1);
  auto r = Config::load_relay_owner_key();
  fs::permissions(dir_ / "creds", fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stat relay owner credential '" + (dir_ / "creds" / "relay_owner_nsec").string() + "'");
}

TEST_F(OwnerKey, ExistingKeyFileIsRestrictedBeforeReading) {
  std::ofstream(".relay-owner.nsec") << testing::nsec(5) << "\n";
  fs::permissions(".relay-owner.nsec", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::others_read);
  EXPECT_EQ(mode(".relay-owner.nsec"), 0644u);
  EXPECT_EQ(Config::load_relay_owner_key().value(), testing::nsec(5));
  EXPECT_EQ(mode(".relay-owner.nsec"), 0600u);
}

TEST_F(OwnerKey, Accessors) {
  Config c;
  EXPECT_EQ(c.relay_owner_keys().error().message(), "relay_owner_nsec not set (should be set by Config::load())");
  c.relay_owner_nsec = "bad";
  EXPECT_EQ(c.relay_owner_pubkey_hex().error().message(), "Invalid relay_owner_nsec");
  c.relay_owner_nsec = testing::secret_hex(1);
  // The x-only public key of secret 1 is the generator's x coordinate.
  EXPECT_EQ(c.relay_owner_pubkey_hex().value(), "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
}

}  // namespace
}  // namespace vesk::config
