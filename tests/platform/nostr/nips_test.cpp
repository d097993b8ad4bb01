#include <gtest/gtest.h>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/nip11.hpp"
#include "platform/nostr/nip40.hpp"
#include "platform/nostr/nip42.hpp"
#include "platform/nostr/nip62.hpp"

namespace pn = platform::nostr;

namespace {

TEST(Nip11, ReadsFieldsAndSigned32BitLimits) {
  const std::string pk(64, 'a');
  auto d = pn::RelayInformationDocument::from_json(R"({
    "name":"r","description":"d","pubkey":")" + pk + R"(","self":"nothex","contact":"c",
    "supported_nips":[1,11,"x"],"software":"s","version":"1","terms_of_service":"t",
    "payments_url":"p","icon":"i","banner":"b",
    "fees":{"admission":[{"amount":1000,"unit":"msats"}],"publication":[{"kinds":[4],"amount":100,"unit":"msats"}]},
    "limitation":{"max_subscriptions":50,"max_filters":-3,"max_limit":2147483648,"max_message_length":2147483647,
                  "auth_required":true,"max_event_tags":1.5,"min_pow_difficulty":-2147483648}})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->name, "r");
  EXPECT_EQ(d->pubkey->hex(), pk);
  EXPECT_FALSE(d->self.has_value());
  EXPECT_EQ(d->supported_nips, (std::vector<std::int64_t>{1, 11}));
  ASSERT_TRUE(d->fees.has_value());
  EXPECT_EQ(d->fees->admission.at(0).amount, 1000);
  EXPECT_EQ(d->fees->publication.at(0).kinds, (std::vector<std::int64_t>{4}));
  ASSERT_TRUE(d->limitation.has_value());
  EXPECT_EQ(d->limitation->max_subscriptions, 50);
  EXPECT_EQ(d->limitation->max_filters, -3);
  EXPECT_EQ(d->limitation->max_limit, std::nullopt);
  EXPECT_EQ(d->limitation->max_message_length, 2147483647);
  EXPECT_EQ(d->limitation->min_pow_difficulty, INT32_MIN);
  EXPECT_EQ(d->limitation->max_event_tags, std::nullopt);
  EXPECT_EQ(d->limitation->auth_required, true);

  auto empty = pn::RelayInformationDocument::from_json("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->limitation.has_value());
  EXPECT_FALSE(pn::RelayInformationDocument::from_json("[]").has_value());
  EXPECT_FALSE(pn::RelayInformationDocument::from_json("{").has_value());
  EXPECT_FALSE(pn::RelayInformationDocument::from_json("<html>").has_value());
}

TEST(Nip40, ExpirationTag) {
  pn::Event e;
  struct Case {
    pn::Tags tags;
    std::optional<pn::Timestamp> exp;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"expiration", "100"}}, 100},
      {{{"expiration", "100"}, {"expiration", "5"}}, 100},
      {{{"expiration", "abc"}}, std::nullopt},
      {{{"expiration", "-1"}}, std::nullopt},
      {{{"expiration", "10 "}}, std::nullopt},
      {{{"expiration", ""}}, std::nullopt},
      {{{"expiration"}}, std::nullopt},
      {{{"expiration", "18446744073709551616"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    e.tags = c.tags;
    EXPECT_EQ(pn::expiration(e), c.exp);
  }
  e.tags = {{"expiration", "100"}};
  EXPECT_FALSE(pn::is_expired(e, 100));
  EXPECT_TRUE(pn::is_expired(e, 101));
  e.tags = {};
  EXPECT_FALSE(pn::is_expired(e, UINT64_MAX));
}

TEST(Nip42, BuildAndValidate) {
  auto keys = pn::Keys::generate();
  auto wss = *pn::RelayUrl::parse("wss://relay.example");
  auto ws = *pn::RelayUrl::parse("ws://relay.example");
  auto e = pn::build_auth_event(keys, wss, "chal");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, 22242);
  EXPECT_EQ(e->tags, (pn::Tags{{"relay", "wss://relay.example"}, {"challenge", "chal"}}));
  EXPECT_TRUE(e->verify().has_value());
  EXPECT_TRUE(pn::is_valid_auth_event(*e, wss, "chal"));
  EXPECT_TRUE(pn::is_valid_auth_event(*e, *pn::RelayUrl::parse("wss://RELAY.example:443/"), "chal"));
  EXPECT_FALSE(pn::is_valid_auth_event(*e, ws, "chal"));
  EXPECT_FALSE(pn::is_valid_auth_event(*e, wss, "other"));
  EXPECT_FALSE(pn::is_valid_auth_event(*e, *pn::RelayUrl::parse("wss://other.example"), "chal"));

  auto wrong_kind = *pn::EventBuilder(1, "").tags(e->tags).sign(keys);
  EXPECT_FALSE(pn::is_valid_auth_event(wrong_kind, wss, "chal"));
  auto no_relay = *pn::EventBuilder(22242, "").tag({"challenge", "chal"}).sign(keys);
  EXPECT_FALSE(pn::is_valid_auth_event(no_relay, wss, "chal"));
}

TEST(Nip62, TargetsThisRelayOrAll) {
  auto url = *pn::RelayUrl::parse("wss://relay.example");
  struct Case {
    pn::Tags tags;
    bool with_url, without_url;
  };
  const Case cases[] = {
      {{{"relay", "ALL_RELAYS"}}, true, true},
      {{{"relay", "wss://relay.example/"}}, true, false},
      {{{"relay", "wss://other.example"}, {"relay", "wss://relay.example"}}, true, false},
      {{{"relay", "wss://other.example"}}, false, false},
      {{{"relay", "all_relays"}}, false, false},
      {{{"relay"}}, false, false},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pn::vanish_request_targets(c.tags, url), c.with_url);
    EXPECT_EQ(pn::vanish_request_targets(c.tags, std::nullopt), c.without_url);
    pn::Event e;
    e.kind = 62;
    e.tags = c.tags;
    EXPECT_EQ(pn::is_vanish_request_for(e, url), c.with_url);
    e.kind = 5;
    EXPECT_FALSE(pn::is_vanish_request_for(e, url));
  }
}

}  // namespace
