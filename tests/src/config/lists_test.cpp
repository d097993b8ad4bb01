#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "platform/base/log.hpp"
#include "src/config/config.hpp"
#include "src/config/lists.hpp"
#include "test_keys.hpp"

namespace vesk::config {
namespace {

using testing::broken_npub;
using testing::npub;

// Collects warnings raised while a list is parsed.
class Capture : public platform::log::Sink {
 public:
  bool enabled(platform::log::Level, std::string_view) const override { return true; }
  void write(platform::log::Level level, std::string_view target, std::string_view message,
             std::span<const platform::log::Field>) override {
    std::lock_guard lock(mu_);
    lines.push_back(std::string(platform::log::level_name(level)) + " " + std::string(target) + " " +
                    std::string(message));
  }
  std::vector<std::string> lines;  // guarded by mu_

 private:
  std::mutex mu_;
};

TEST(WhitelistEntry, ParsesTheThreeFormsAndRefusesBrokenOnes) {
  const auto owner = npub(1);
  struct Case {
    std::string text;
    std::optional<WhitelistEntry> entry;  // nullopt: an error
    std::string error;
  };
  std::vector<Case> cases = {
      {owner, WhitelistEntry{WhitelistEntry::Owner{owner}}, ""},
      {"  " + owner + " ", WhitelistEntry{WhitelistEntry::Owner{owner}}, ""},
      {owner + "/repo", WhitelistEntry{WhitelistEntry::OwnerAndIdentifier{owner, "repo"}}, ""},
      {owner + "/", WhitelistEntry{WhitelistEntry::OwnerAndIdentifier{owner, ""}}, ""},
      {"repo", WhitelistEntry{WhitelistEntry::Identifier{"repo"}}, ""},
      // Not lower-case npub1, so not an owner: an identifier, whatever it holds.
      {"NPUB1" + owner.substr(5), WhitelistEntry{WhitelistEntry::Identifier{"NPUB1" + owner.substr(5)}}, ""},
      {std::string(64, 'a'), WhitelistEntry{WhitelistEntry::Identifier{std::string(64, 'a')}}, ""},
      {broken_npub(1), std::nullopt, "Invalid npub in whitelist entry '" + broken_npub(1) + "'"},
      {owner + "/a/b", std::nullopt, "Invalid whitelist entry format '" + owner + "/a/b'. Expected 'npub/identifier'"},
      {"abc/repo", std::nullopt, "Invalid whitelist entry 'abc/repo'. First part must be npub"},
      {broken_npub(1) + "/repo", std::nullopt, "Invalid npub in whitelist entry '" + broken_npub(1) + "/repo'"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto r = WhitelistEntry::parse(tc.text);
    if (tc.entry) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, *tc.entry);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.error);
    }
  }
}

TEST(WhitelistEntry, ListSkipsBlankAndInvalidPiecesWithOneWarningEach) {
  auto capture = std::make_shared<Capture>();
  platform::log::install(capture);
  auto list = WhitelistEntry::parse_whitelist(" repo1 ,, abc/x ,\t," + npub(2) + "/r2, repo1");
  platform::log::install(nullptr);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], WhitelistEntry{WhitelistEntry::Identifier{"repo1"}});
  EXPECT_EQ(list[1], (WhitelistEntry{WhitelistEntry::OwnerAndIdentifier{npub(2), "r2"}}));
  EXPECT_EQ(list[2], list[0]);
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_EQ(capture->lines[0],
            "WARN vesk_quorl::config Skipping invalid whitelist entry 'abc/x': Invalid whitelist entry 'abc/x'. First "
            "part must be npub");
}

TEST(Blacklists, MatchExactTextAndGiveTheFirstMatchingReason) {
  const auto a = npub(1), b = npub(2);
  BlacklistConfig blacklist{WhitelistEntry::parse_whitelist("shared," + a + "," + b + "/only")};
  struct Case {
    std::string owner, identifier;
    std::optional<std::string> reason;
  };
  std::vector<Case> cases = {
      // The identifier entry comes first, so its reason wins over the owner's.
      {a, "shared", "Repository identifier shared is blacklisted"},
      {a, "other", "Repository owner " + a + " is blacklisted"},
      {b, "only", "Repository " + b + "/only is blacklisted"},
      {b, "other", std::nullopt},
      {npub(3), "only", std::nullopt},
      // No case folding: an owner in upper case is another text.
      {"NPUB1" + a.substr(5), "x", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.owner + "/" + tc.identifier);
    EXPECT_EQ(blacklist.check(tc.owner, tc.identifier), tc.reason);
  }

  BlacklistConfig empty_id{WhitelistEntry::parse_whitelist(a + "/")};
  EXPECT_TRUE(empty_id.check(a, "").has_value());
  EXPECT_FALSE(empty_id.check(a, "x").has_value());

  RepositoryConfig whitelist{WhitelistEntry::parse_whitelist(b + "/only,lib")};
  EXPECT_TRUE(whitelist.matches(b, "only"));
  EXPECT_TRUE(whitelist.matches(a, "lib"));
  EXPECT_FALSE(whitelist.matches(a, "only"));
  EXPECT_FALSE(RepositoryConfig{}.matches(a, "lib"));

  auto authors = EventBlacklistConfig::from_text(" " + a + " ,," + std::string(64, 'f'));
  EXPECT_EQ(authors.check(a), "Event author " + a + " is blacklisted");
  EXPECT_FALSE(authors.check(b).has_value());
}

}  // namespace
}  // namespace vesk::config
