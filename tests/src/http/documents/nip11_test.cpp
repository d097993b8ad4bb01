#include "src/http/nip11/document.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "platform/base/json.hpp"
#include "src/http/nip05/document.hpp"
#include "tests/src/config/test_keys.hpp"
#include "tests/src/http/documents/fixture.hpp"

using namespace vesk::http;
using documents_test::base_config;
using vesk::config::Config;

namespace {

const std::string kOtherNpub = vesk::config::testing::npub(2);

}  // namespace

// The whole document for the default settings: key order, pretty form and
// every value.
TEST(RelayInformationDocument, DefaultDocumentIsExact) {
  auto json = nip11::RelayInformationDocument::from_config(base_config()).to_json();
  ASSERT_TRUE(json);
  const std::string want = std::string(R"({
  "name": "relay.example quorl relay",
  "description": "A test relay",
  "pubkey": ")") + documents_test::kOwnerPubkeyHex + R"(",
  "supported_nips": [
    1,
    5,
    9,
    11,
    34,
    62,
    77
  ],
  "software": ")" + nip11::kSoftwareUrl + R"(",
  "version": ")" + nip11::version_string() + R"(",
  "icon": "https://relay.example/icon.png",
  "limitation": {
    "max_message_length": 5242880,
    "max_subscriptions": 20,
    "max_limit": 500,
    "max_subid_length": 250,
    "default_limit": 500,
    "restricted_writes": true
  },
  "supported_quorls": [
    "QUORL-01",
    "QUORL-02",
    "QUORL-03"
  ],
  "repo_acceptance_criteria": "None"
})";
  EXPECT_EQ(*json, want);
  // "<version>-<8 hex digits>"
  const auto v = nip11::version_string();
  const auto dash = v.rfind('-');
  ASSERT_NE(dash, std::string::npos);
  EXPECT_EQ(v.size() - dash - 1, 8u);
}

TEST(RelayInformationDocument, ListsAndCurationFollowTheSettings) {
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    std::vector<std::string> quorls;
    std::vector<std::uint16_t> nips;
    std::optional<std::string> curation;
  };
  const std::vector<std::uint16_t> kDefaultNips = {1, 5, 9, 11, 34, 62, 77};
  const std::vector<Case> cases = {
      {"private mode below a base path",
       [](Config& c) {
         c.private_mode = true;
         c.base_path = "/relay";
         c.sync_plus_enabled = false;
       },
       {"QUORL-01", "QUORL-02", "QUORL-08"},
       {1, 9, 11, 34, 42, 62, 77, 98},
       std::nullopt},
      {"archive all with sync plus",
       [](Config& c) { c.archive_all = true; },
       {"QUORL-01", "QUORL-05", "QUORL-02", "QUORL-03"},
       kDefaultNips,
       "Read-only sync of all repositories found on network"},
      {"everything on",
       [](Config& c) {
         c.archive_all = true;
         c.quorl06_enable = true;
         c.private_mode = true;
       },
       {"QUORL-01", "QUORL-05", "QUORL-02", "QUORL-03", "QUORL-06", "QUORL-08"},
       {1, 5, 9, 11, 34, 42, 62, 77, 98},
       "Read-only sync of all repositories found on network"},
      {"deletion requests not respected",
       [](Config& c) { c.deletion_request_disrespector = true; },
       {"QUORL-01", "QUORL-02", "QUORL-03"},
       {1, 5, 11, 34, 77},
       std::nullopt},
      {"archive whitelist, read only by default",
       [&](Config& c) { c.archive_whitelist = kOtherNpub; },
       {"QUORL-01", "QUORL-05", "QUORL-02", "QUORL-03"},
       kDefaultNips,
       "Read-only sync of whitelisted repositories and maintainers"},
      {"only an archive service list: read only, no curation",
       [](Config& c) { c.archive_quorl_services = "git.other.example"; },
       {"QUORL-01", "QUORL-05", "QUORL-02", "QUORL-03"},
       kDefaultNips,
       std::nullopt},
      {"archive writable with a repository whitelist",
       [&](Config& c) {
         c.archive_whitelist = kOtherNpub;
         c.archive_read_only = false;
         c.repository_whitelist = "tools";
       },
       {"QUORL-01", "QUORL-05", "QUORL-02", "QUORL-03"},
       kDefaultNips,
       "Accepts whitelisted repositories (with or without service listing) and whitelisted repositories that list "
       "this service"},
      {"repository whitelist without archive",
       [](Config& c) { c.repository_whitelist = "tools"; },
       {"QUORL-01", "QUORL-02", "QUORL-03"},
       kDefaultNips,
       "Accepts only whitelisted repositories and maintainers that list this service"},
      {"read only forced without archive",
       [](Config& c) {
         c.archive_read_only = true;
         c.repository_whitelist = "tools";
       },
       {"QUORL-01", "QUORL-02", "QUORL-03"},
       kDefaultNips,
       std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = base_config();
    tc.set(c);
    auto doc = nip11::RelayInformationDocument::from_config(c);
    EXPECT_EQ(doc.supported_quorls, tc.quorls);
    EXPECT_EQ(doc.supported_nips, tc.nips);
    EXPECT_EQ(doc.curation, tc.curation);
    EXPECT_EQ(doc.limitation.max_limit, doc.limitation.default_limit);
    EXPECT_EQ(doc.repo_acceptance_criteria, "None");
    auto json = doc.to_json();
    ASSERT_TRUE(json);
    auto parsed = platform::json::parse(*json);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->as_object().contains("curation"), tc.curation.has_value());
  }
}

TEST(RelayInformationDocument, BasePathInIconAndNoOwnerKey) {
  Config c = base_config();
  c.domain = "  relay.example// ";
  c.base_path = "/relay";
  c.relay_owner_nsec.reset();
  c.relay_name_override = "Named";
  auto doc = nip11::RelayInformationDocument::from_config(c);
  EXPECT_EQ(doc.icon, "https://relay.example/relay/icon.png");
  EXPECT_EQ(doc.name, "Named");
  EXPECT_FALSE(doc.pubkey);
  auto json = doc.to_json();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("pubkey"), std::string::npos);
  EXPECT_EQ(json->find("null"), std::string::npos);
  EXPECT_EQ(json->find("contact"), std::string::npos);

  EXPECT_FALSE(nip05::Nip05Document::from_config(c));
}

TEST(Nip05Document, OneCompactLineNamingTheOwner) {
  auto doc = nip05::Nip05Document::from_config(base_config());
  ASSERT_TRUE(doc);
  auto json = doc->to_json();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, std::string(R"({"names":{"_":")") + documents_test::kOwnerPubkeyHex + "\"}}");
}
