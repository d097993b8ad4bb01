/*
 * Checks which relay URLs are turned away as mailbox targets and with what text. Each row of the
 * main table goes through reason(), which parses the raw string and hands both it and the parsed
 * URL to rejection_reason(). The first rule that fails gives the text, so rows that break two
 * rules also fix the order of the rules. The other two tests call the word matcher and the yes/no
 * accepts() directly.
 */
#include "src/sync/discovery/target_hygiene.hpp"

#include <gtest/gtest.h>

namespace th = vesk::sync::target_hygiene;
using platform::nostr::RelayUrl;
using vesk::outbound::OutboundTargetPolicy;

namespace {

std::optional<std::string> reason(const std::string& raw, bool allow_non_global = false) {
  auto url = RelayUrl::parse(raw);
  EXPECT_TRUE(url) << raw;
  // A text no row expects, so a URL that fails to parse cannot pass for an accepted one, which is
  // nullopt.
  if (!url) return "unparsed";
  return th::rejection_reason(raw, *url, OutboundTargetPolicy{allow_non_global});
}

}  // namespace

TEST(TargetHygiene, RulesInOrder) {
  const std::string hex64 = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
  ASSERT_EQ(hex64.size(), 64u);
  const std::string base = "wss://relay.example.com/";
  // The base is 24 bytes, so 2024 letters bring the URL to exactly 2048, the longest accepted; one
  // more gives 2049.
  std::string at_limit = base + std::string(2048 - base.size(), 'p');
  // The word rule reads the last non-empty path segment: /x/alpha and /alpha/ match, /alpha/x does
  // not. The 64-hex rule needs exactly 64 digits, so 63 and 65 pass.
  struct Case {
    std::string url;
    bool allow_non_global;
    std::optional<std::string> reason;
  } cases[] = {
      {"wss://relay.example.com", false, std::nullopt},
      {at_limit, false, std::nullopt},
      {at_limit + "p", false, "URL length 2049 exceeds 2048 bytes"},
      // The policy's own text, and no later rule.
      {"ws://127.0.0.1/" + hex64, false, "IP address 127.0.0.1 is not globally reachable"},
      {"wss://abcdef.onion", false, "hostname 'abcdef.onion' uses local-use suffix '.onion'"},
      {"wss://abcdef.onion", true, "onion service is not an accepted mailbox target"},
      {"wss://onion", true, "onion service is not an accepted mailbox target"},
      {"wss://relay.example.com/" + hex64, false, "path segment is a 64-hex identifier"},
      {"wss://relay.example.com/a/" + hex64.substr(1), false, std::nullopt},
      {"wss://relay.example.com/" + hex64 + "0", false, std::nullopt},
      // Rule 5 looks at every segment before rule 6 looks at any.
      {"wss://relay.example.com/relay.example.com/" + hex64, false, "path segment is a 64-hex identifier"},
      {"wss://relay.example.com/RELAY.Example.com", false, "hostname repeated as a path segment"},
      {"wss://relay.example.com/alpha", false, "path matches the nostr-watch generated-relay word rule"},
      {"wss://relay.example.com/Alpha-Bravo", false, "path matches the nostr-watch generated-relay word rule"},
      {"wss://relay.example.com/zulu-ember-onyx", false, "path matches the nostr-watch generated-relay word rule"},
      {"wss://relay.example.com/alpha/", false, "path matches the nostr-watch generated-relay word rule"},
      {"wss://relay.example.com/alpha-bravo-charlie-delta", false, std::nullopt},
      {"wss://relay.example.com/alpha-x", false, std::nullopt},
      {"wss://relay.example.com/alpha--bravo", false, std::nullopt},
      {"wss://relay.example.com/alpha/x", false, std::nullopt},
      {"wss://relay.example.com/x/alpha", false, "path matches the nostr-watch generated-relay word rule"},
      {"ws://10.1.2.3/nexus", true, "path matches the nostr-watch generated-relay word rule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 80));
    EXPECT_EQ(reason(c.url, c.allow_non_global), c.reason);
  }
}

// A segment matches when it is one to three listed words joined by single hyphens, in either case.
// Each part must be a whole word, so "alphabet" and the empty part in "alpha-" fail, as do four
// listed words.
TEST(TargetHygiene, GeneratedRelayWords) {
  struct Case {
    const char* segment;
    bool matches;
  } cases[] = {{"alpha", true},      {"ZENITH", true},        {"kilo-lima-mike", true}, {"yonder-xenon", true},
               {"", false},          {"-", false},           {"alpha-", false},        {"alphabet", false},
               {"a-b-c-d", false},   {"whiskey-xray-yankee-zulu", false}};
  for (const auto& c : cases) EXPECT_EQ(th::matches_generated_relay_words(c.segment), c.matches) << c.segment;
}

TEST(TargetHygiene, AcceptsIsTheAbsenceOfAReason) {
  auto ok = RelayUrl::parse("wss://relay.example.com/");
  auto bad = RelayUrl::parse("wss://relay.example.com/titan");
  EXPECT_TRUE(th::accepts("wss://relay.example.com/", *ok, {}));
  EXPECT_FALSE(th::accepts("wss://relay.example.com/titan", *bad, {}));
}
