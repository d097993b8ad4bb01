#include "src/nostr/relay_identity.hpp"

#include <gtest/gtest.h>

#include "pellam/memory_database.hpp"
#include "platform/async/runtime.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"

namespace ri = vesk::nostr::relay_identity;
namespace pn = platform::nostr;

namespace {

vesk::config::Config config_for(std::string domain, std::string base_path = "/") {
  vesk::config::Config c;
  c.domain = std::move(domain);
  c.base_path = std::move(base_path);
  return c;
}

}  // namespace

TEST(RelayIdentity, PublicRelayUrlFromDomainAndBasePath) {
  struct Case {
    std::string domain, base_path, url;
  };
  const std::vector<Case> cases = {
      {"localhost", "/", "ws://localhost"},
      {"LocalHost:7000", "/", "ws://LocalHost:7000"},
      {"127.0.0.5", "/", "ws://127.0.0.5"},
      {"127.0.0.1:8080", "/", "ws://127.0.0.1:8080"},
      {"::1", "/", "ws://[::1]"},
      {"[::1]", "/", "ws://[::1]"},
      {"[::1]:8080", "/", "ws://[::1]:8080"},
      {"2001:db8::1", "/", "wss://[2001:db8::1]"},
      {"[2001:db8::1]:443", "/", "wss://[2001:db8::1]:443"},
      {"128.0.0.1", "/", "wss://128.0.0.1"},
      {"localhost.example.com", "/", "wss://localhost.example.com"},
      {"  example.com/// ", "/", "wss://example.com"},
      {"example.com", "/git/relay", "wss://example.com/git/relay"},
  };
  for (const auto& c : cases) {
    auto url = ri::public_relay_url(config_for(c.domain, c.base_path));
    ASSERT_TRUE(url) << c.domain << ": " << url.error().display();
    EXPECT_EQ(*url, c.url) << c.domain;
  }
  auto bad = ri::public_relay_url(config_for("bad host"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().display().find("derive public relay URL from VESK_DOMAIN=bad host and VESK_BASE_PATH=/"),
            std::string::npos)
      << bad.error().display();
}

TEST(RelayIdentity, ProfileNamesTheServiceAndHasNip05OnlyAtTheRoot) {
  EXPECT_EQ(ri::profile_content(config_for(" example.com/ ")),
            R"({"name":"example.com","nip05":"_@example.com","bot":true})");
  EXPECT_EQ(ri::profile_content(config_for("example.com", "/relay")), R"({"name":"example.com/relay","bot":true})");
}

TEST(RelayIdentity, BuildSignsBothEventsWithOneTimeAndFailsWithoutAKey) {
  auto c = config_for("example.com");
  EXPECT_FALSE(ri::build(c));
  auto keys = pn::Keys::generate();
  c.relay_owner_nsec = pn::encode_nsec(keys.secret_key());
  auto events = ri::build(c);
  ASSERT_TRUE(events) << events.error().display();
  EXPECT_EQ(events->profile.kind, 0);
  EXPECT_EQ(events->relay_list.kind, 10002);
  EXPECT_EQ(events->profile.created_at, events->relay_list.created_at);
  EXPECT_EQ(events->profile.pubkey, keys.public_key());
  EXPECT_TRUE(events->profile.verify());
  EXPECT_TRUE(events->relay_list.verify());
  EXPECT_EQ(events->relay_list.tags, (pn::Tags{{"r", "wss://example.com"}}));
}

TEST(RelayIdentity, NewestOwnerEventPrefersLaterTimeThenSmallerIdAndSkipsBadOnes) {
  auto owner = pn::Keys::generate();
  auto other = pn::Keys::generate();
  auto make = [](const pn::Keys& k, pn::Kind kind, pn::Timestamp t, std::string content) {
    return *pn::EventBuilder(kind, std::move(content)).created_at(t).sign(k);
  };
  std::vector<pn::Event> events = {make(owner, 0, 100, "a"), make(owner, 0, 100, "b"), make(owner, 0, 50, "old"),
                                   make(other, 0, 500, "other"), make(owner, 10002, 900, "list")};
  auto forged = make(owner, 0, 1000, "forged");
  forged.sig = events[0].sig;
  events.push_back(forged);
  auto best = ri::newest_owner_event_of_kind(events, owner.public_key(), 0);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->id, std::min(events[0].id, events[1].id));
  EXPECT_FALSE(ri::newest_owner_event_of_kind(events, owner.public_key(), 3));
}

TEST(RelayIdentity, PrepareKeepsStoredKindsAndSeedsOrDefersTheOthers) {
  platform::async::Runtime rt(2);
  auto keys = pn::Keys::generate();
  struct Case {
    std::string name;
    bool private_mode;
    std::string user_index;
    std::size_t pending;  // of the relay list; the profile is stored beforehand
  };
  const std::vector<Case> cases = {
      {"no user-index relays", false, "", 0},
      {"only invalid entries", false, "nonsense, http://x", 0},
      {"private mode", true, "wss://index.example.test", 0},
      {"publication waits", false, "wss://index.example.test", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config_for("example.com");
    cfg.relay_owner_nsec = pn::encode_nsec(keys.secret_key());
    cfg.private_mode = c.private_mode;
    cfg.user_index_relays = c.user_index;
    auto db = std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore::make_default());
    auto relay = platform::relay::Relay::create(db, std::make_shared<platform::relay::AcceptAllPolicy>());
    // An older profile is already stored: it is kept, the generated one dropped.
    auto old_profile = *pn::EventBuilder(0, R"({"name":"old"})").created_at(10).sign(keys);
    ASSERT_TRUE(rt.block_on(relay->add_event(old_profile)));
    auto events = ri::build(cfg);
    ASSERT_TRUE(events);
    auto generated_list = events->relay_list;
    auto plan = rt.block_on(ri::prepare(cfg, *relay, *db, nullptr, std::move(*events)));
    ASSERT_TRUE(plan) << plan.error().display();
    ASSERT_EQ(plan->stored.size(), 1u);
    EXPECT_EQ(plan->stored[0].id, old_profile.id);
    EXPECT_EQ(plan->pending.size(), c.pending);
    pn::Filter f;
    f.kinds = std::set<pn::Kind>{0, 10002};
    auto held = rt.block_on(db->query(f));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->size(), 2u - c.pending);
    if (c.pending == 0) {
      // Seeding again finds it stored already and still reports it held.
      auto again = rt.block_on(ri::seed_local_event(*relay, nullptr, generated_list, ri::kProvenanceGenerated));
      ASSERT_TRUE(again);
      EXPECT_TRUE(*again);
    }
  }
}
