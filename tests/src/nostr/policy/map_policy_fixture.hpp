/*
 * Tests build signed events here, put some straight into the database with store, which bypasses
 * the policy, and pass others to admit, whose result goes to expect_answer. The fixture creates no
 * policy itself: a test builds one from the config, database and purgatory after SetUp has run,
 * and can adjust the config before that. Both store and admit block on the one runtime, so their
 * effects can be checked at once.
 */
#pragma once
// The common ground of the rule tests that watch purgatory through
// MapPurgatory: an in-memory store, a temporary git data directory, the
// service "relay.test", and builders of signed repository events.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pellam/memory_database.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/encoding.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/config/config.hpp"
#include "src/nostr/policy/nip34_write_policy.hpp"
#include "tests/src/nostr/policy/map_purgatory.hpp"

namespace policy_test {

namespace asio = boost::asio;
using platform::relay::PolicyAnswer;
using platform::relay::PolicyResult;

class MapPolicyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run side by side from sharing a directory, which
    // TearDown deletes with all its content.
    root = fs::temp_directory_path() / ("vesk-policy-" + platform::random_alnum(10));
    fs::create_directories(root);
    database = std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore::make_default());
    purgatory = std::make_shared<MapPurgatory>();
    config.domain = "relay.test";
  }
  void TearDown() override { fs::remove_all(root); }

  nostr::Event sign(const nostr::Keys& keys, nostr::Kind kind, nostr::Tags tags, nostr::Timestamp at = 100) {
    return *nostr::EventBuilder(kind, "").tags(std::move(tags)).created_at(at).sign(keys);
  }
  // An announcement of `id` that lists this service, or another one.
  nostr::Event announce(const nostr::Keys& keys, std::string id, nostr::Timestamp at, bool lists_service,
                        std::vector<std::string> maintainers = {}) {
    nostr::Tags tags{{"d", id}};
    // The service counts as listed through both tags together: the clone URL and the relay URL
    // change host as a pair.
    if (lists_service) {
      tags.push_back({"clone", "https://relay.test/" + nostr::encode_npub(keys.public_key()) + "/" + id + ".git"});
      tags.push_back({"relays", "wss://relay.test"});
    } else {
      tags.push_back({"clone", "https://elsewhere.test/" + id + ".git"});
      tags.push_back({"relays", "wss://elsewhere.test"});
    }
    // All keys go into a single tag, as in {"maintainers", k1, k2}; with an empty list the tag is
    // left out altogether.
    if (!maintainers.empty()) {
      nostr::Tag m{"maintainers"};
      m.insert(m.end(), maintainers.begin(), maintainers.end());
      tags.push_back(std::move(m));
    }
    return sign(keys, 30617, std::move(tags), at);
  }
  // The default time of 200 is later than the 100 that sign uses by default. The identifier is
  // fixed to "repo", so an announcement for it needs that id.
  nostr::Event state(const nostr::Keys& keys, const std::string& commit, nostr::Timestamp at = 200) {
    return sign(keys, 30618, {{"d", "repo"}, {"refs/heads/main", commit}, {"HEAD", "ref: refs/heads/main"}}, at);
  }
  // From a client on 127.0.0.1; port 0 makes it a synced event.
  PolicyResult admit(const std::shared_ptr<vesk::nostr::policy::Nip34WritePolicy>& policy, const nostr::Event& e,
                     unsigned short port = 4000) {
    return rt.block_on(policy->admit_event(e, {asio::ip::make_address("127.0.0.1"), port}));
  }
  void store(const nostr::Event& e) { ASSERT_TRUE(rt.block_on(database->save_event(e)).has_value()); }
  // Follows the path of the clone URL, npub/id.git, below the root. It only computes the path and
  // creates nothing.
  fs::path view(const nostr::Keys& keys, const std::string& id) const {
    return root / nostr::encode_npub(keys.public_key()) / (id + ".git");
  }
  static void expect_answer(const PolicyResult& r, bool ok, const std::string& prefix, const std::string& message) {
    // Has to stop here on a plain acceptance, because std::get on the wrong alternative would
    // throw.
    ASSERT_TRUE(std::holds_alternative<PolicyAnswer>(r)) << "accepted, expected " << prefix << ": " << message;
    EXPECT_EQ(std::get<PolicyAnswer>(r).ok, ok);
    EXPECT_EQ(std::get<PolicyAnswer>(r).prefix, prefix);
    EXPECT_EQ(std::get<PolicyAnswer>(r).message, message);
  }

  platform::async::Runtime rt{2};
  fs::path root;
  vesk::config::Config config;
  std::shared_ptr<pellam::MemoryDatabase> database;
  std::shared_ptr<MapPurgatory> purgatory;
  nostr::Keys alice = nostr::Keys::generate();
  nostr::Keys bob = nostr::Keys::generate();
};

}  // namespace policy_test
