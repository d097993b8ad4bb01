#include <gtest/gtest.h>

#include "platform/nostr/relay_url.hpp"

namespace pn = platform::nostr;

namespace {

TEST(RelayUrl, NormalisesAndRemembersTrailingSlash) {
  struct Case {
    std::string raw;
    std::string normalized;
    std::string text;
  };
  const Case cases[] = {
      {"wss://relay.example", "wss://relay.example/", "wss://relay.example"},
      {"wss://relay.example/", "wss://relay.example/", "wss://relay.example/"},
      {"WSS://Relay.EXAMPLE:443", "wss://relay.example/", "wss://relay.example"},
      {"ws://h:80/", "ws://h/", "ws://h/"},
      {"ws://h:443", "ws://h:443/", "ws://h:443"},
      {"wss://h:8443/path/Sub", "wss://h:8443/path/Sub", "wss://h:8443/path/Sub"},
      {"wss://h/path//", "wss://h/path//", "wss://h/path//"},
      {"wss://h?x=1", "wss://h/?x=1", "wss://h/?x=1"},
      {"ws://127.0.0.1:7777", "ws://127.0.0.1:7777/", "ws://127.0.0.1:7777"},
      {"ws://[::1]:7777/", "ws://[::1]:7777/", "ws://[::1]:7777/"},
  };
  for (const auto& c : cases) {
    auto u = pn::RelayUrl::parse(c.raw);
    ASSERT_TRUE(u.has_value()) << c.raw << ": " << u.error().display();
    EXPECT_EQ(u->normalized(), c.normalized) << c.raw;
    EXPECT_EQ(u->to_string(), c.text) << c.raw;
    EXPECT_EQ(u->raw_ended_with_slash(), c.raw.ends_with('/')) << c.raw;
  }
  auto u = *pn::RelayUrl::parse("wss://A.b:8443/x");
  EXPECT_EQ(u.scheme(), "wss");
  EXPECT_EQ(u.host(), "a.b");
  EXPECT_TRUE(u.is_secure());
}

TEST(RelayUrl, EqualityIgnoresSpellingOfTheSameRelay) {
  auto a = *pn::RelayUrl::parse("wss://relay.example");
  auto b = *pn::RelayUrl::parse("WSS://relay.example:443/");
  auto c = *pn::RelayUrl::parse("ws://relay.example");
  auto d = *pn::RelayUrl::parse("wss://relay.example/x");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a, d);
  EXPECT_EQ(std::hash<pn::RelayUrl>{}(a), std::hash<pn::RelayUrl>{}(b));
}

TEST(RelayUrl, RefusesOtherInput) {
  const char* bad[] = {
      "",
      "relay.example",
      "http://relay.example",
      "https://relay.example",
      "wss:/relay.example",
      "wss://",
      "wss:///path",
      "wss://relay.example/wss://other",
      "wss://wss://relay.example",
      "wss://relay example",
      "wss://relay.example/\n",
      "wss://h:0",
      "wss://h:65536",
      "wss://h:",
      "wss://h:x",
      "wss://user:pw@h",
      "wss://[::1",
      "wss://h\xc3\xa9",
  };
  for (const char* t : bad) {
    auto r = pn::RelayUrl::parse(t);
    EXPECT_FALSE(r.has_value()) << t;
    if (!r) { EXPECT_EQ(r.error().kind(), platform::ErrorKind::InvalidInput); }
  }
}

}  // namespace
