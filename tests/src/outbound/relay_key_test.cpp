#include "src/outbound/relay_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CanonicalRelayKey, NormalisesOrRefuses) {
  struct Case {
    std::string url;
    std::string key;     // empty when refused
    std::string reason;  // the refusal's message
  };
  const std::vector<Case> cases = {
      {"wss://relay.example.org", "wss://relay.example.org", ""},
      {"wss://relay.example.org/", "wss://relay.example.org", ""},
      {"WSS://Relay.Example.org", "", "multiple scheme separators"},  // gets "wss://" in front
      {"relay.example.org", "wss://relay.example.org", ""},
      {"Relay.EXAMPLE.org:443", "wss://relay.example.org", ""},
      {"ws://relay.example.org:80/", "ws://relay.example.org", ""},
      {"ws://relay.example.org:8080", "ws://relay.example.org:8080", ""},
      {"wss://relay.example.org/nostr", "wss://relay.example.org/nostr", ""},
      {"wss://relay.example.org/nostr/", "wss://relay.example.org/nostr/", ""},
      {"wss://relay.example.org/a/../b", "wss://relay.example.org/b", ""},
      {"wss://relay.example.org/a//\t", "wss://relay.example.org/a", ""},  // the parser drops the tab
      {"wss://relay.example.org?x=1", "wss://relay.example.org/?x=1", ""},
      {"wss://127.1:7777", "wss://127.0.0.1:7777", ""},
      {"wss://[::1]:7777/", "wss://[::1]:7777", ""},
      {"https://relay.example.org", "", "multiple scheme separators"},
      {"wss://relay.example.org/wss://x", "", "multiple scheme separators"},
      {"wss://", "", "empty host"},
      {"wss://relay.example.org:99999", "", "invalid port number"},
      {"wss://user:secret@relay.example.org", "", "URLs with embedded credentials are not allowed"},
      {"wss://user@relay.example.org", "", "URLs with embedded credentials are not allowed"},
  };
  for (const auto& c : cases) {
    auto key = vesk::sync::canonical_relay_key(c.url);
    if (c.key.empty()) {
      ASSERT_FALSE(key.has_value()) << c.url << " gave " << *key;
      EXPECT_EQ(key.error().message(), c.reason) << c.url;
    } else {
      ASSERT_TRUE(key.has_value()) << c.url << ": " << key.error().message();
      EXPECT_EQ(*key, c.key) << c.url;
    }
  }
}

TEST(CanonicalRelayKey, IsStableUnderItsOwnOutput) {
  for (std::string url : {"wss://relay.example.org", "ws://h.example:81/p/", "wss://h.example/p?q=1#f"}) {
    auto once = vesk::sync::canonical_relay_key(url);
    ASSERT_TRUE(once.has_value()) << url;
    auto twice = vesk::sync::canonical_relay_key(*once);
    ASSERT_TRUE(twice.has_value()) << *once;
    EXPECT_EQ(*twice, *once);
  }
}

}  // namespace
