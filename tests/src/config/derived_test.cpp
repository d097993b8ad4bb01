#include <gtest/gtest.h>

#include <filesystem>

#include "config_fixture.hpp"
#include "test_keys.hpp"

namespace vesk::config {
namespace {

TEST(DerivedSettings, NameAndServiceAddress) {
  auto c = testing::defaults();
  EXPECT_EQ(c.relay_name(), "relay.example.org quorl relay");
  c.relay_name_override = "";
  EXPECT_EQ(c.relay_name(), "");

  c.domain = "  relay.example.org// ";
  EXPECT_EQ(c.service_address(), "relay.example.org");
  c.base_path = "/quorl";
  EXPECT_EQ(c.service_address(), "relay.example.org/quorl");
  c.domain = "https://relay.example.org/";
  EXPECT_EQ(c.service_address(), "https://relay.example.org/quorl");
}

TEST(DerivedSettings, PublicPathAndStripping) {
  auto c = testing::defaults();
  for (std::string p : {"", "/", "/x/y", "quorl"}) {
    EXPECT_EQ(c.public_path(p), p);
    EXPECT_EQ(c.strip_base_path(p), std::optional<std::string_view>(p));
  }
  c.base_path = "/quorl";
  EXPECT_EQ(c.public_path("/"), "/quorl");
  EXPECT_EQ(c.public_path("/x"), "/quorl/x");
  struct Case {
    std::string path;
    std::optional<std::string> stripped;
  };
  for (const auto& tc : std::vector<Case>{{"/quorl", "/"},
                                          {"/quorl/", "/"},
                                          {"/quorl/x/y", "/x/y"},
                                          {"/quorl//x", "//x"},
                                          {"/quorlx", std::nullopt},
                                          {"/other", std::nullopt},
                                          {"/quo", std::nullopt},
                                          {"", std::nullopt}}) {
    SCOPED_TRACE(tc.path);
    auto r = c.strip_base_path(tc.path);
    EXPECT_EQ(r ? std::optional<std::string>(std::string(*r)) : std::nullopt, tc.stripped);
  }
}

TEST(DerivedSettings, EffectiveGitDataPath) {
  auto c = testing::defaults();
  EXPECT_EQ(c.effective_git_data_path(), "./data/git");
  c.database_backend = DatabaseBackend::Memory;
  EXPECT_EQ(c.effective_git_data_path(), (std::filesystem::temp_directory_path() / "vesk-quorl-git").string());
  c.git_data_path = "./data/git/";
  EXPECT_EQ(c.effective_git_data_path(), "./data/git/");
}

TEST(DerivedSettings, SplitLists) {
  auto c = testing::defaults();
  c.user_index_relays = " wss://a.example , ,wss://b.example,wss://a.example";
  EXPECT_EQ(c.parse_user_index_relays(),
            (std::vector<std::string>{"wss://a.example", "wss://b.example", "wss://a.example"}));

  c.private_members = " " + testing::npub(1) + " ,, " + testing::npub(2) + ",";
  auto members = c.parse_private_members();
  ASSERT_TRUE(members) << members.error().display();
  EXPECT_EQ(members->size(), 2u);
  c.private_members = std::string(64, 'a');
  EXPECT_EQ(c.parse_private_members().error().message(),
            "Invalid VESK_PRIVATE_MEMBERS entry '" + std::string(64, 'a') + "': expected an npub");
  c.private_members = testing::broken_npub(1);
  auto broken = c.parse_private_members();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Invalid npub in VESK_PRIVATE_MEMBERS entry '" + testing::broken_npub(1) + "'");
  EXPECT_GT(broken.error().chain().size(), 1u);
  c.private_members = "  ";
  EXPECT_TRUE(c.parse_private_members()->empty());
}

TEST(DerivedSettings, ArchiveReadOnlyFollowsArchiveMode) {
  auto c = testing::defaults();
  EXPECT_FALSE(c.archive_config().read_only);
  c.archive_quorl_services = " a.example, ,B.example ";
  auto a = c.archive_config();
  EXPECT_EQ(a.services, (std::vector<std::string>{"a.example", "B.example"}));
  EXPECT_TRUE(a.read_only);
  c.archive_read_only = false;
  EXPECT_FALSE(c.archive_config().read_only);
  c = testing::defaults();
  c.archive_whitelist = "abc/x";  // invalid only: no archive mode
  EXPECT_FALSE(c.archive_config().read_only);
  c.archive_all = true;
  EXPECT_TRUE(c.archive_config().read_only);
}

}  // namespace
}  // namespace vesk::config
