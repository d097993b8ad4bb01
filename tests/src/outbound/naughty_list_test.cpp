#include "src/outbound/naughty_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "tests/src/sync/test_clock.hpp"

namespace {

using vesk::sync::NaughtyCategory;
using vesk::sync::NaughtyListTracker;
using vesk::sync::testing::ManualClock;
using namespace std::chrono_literals;

constexpr auto kDns = NaughtyCategory::DnsLookupFailed;
constexpr auto kTls = NaughtyCategory::TlsCertificateInvalid;
constexpr auto kProtocol = NaughtyCategory::ProtocolError;

TEST(NaughtyList, ClassifiesLastingFailures) {
  struct Case {
    std::string error;
    std::optional<NaughtyCategory> category;
  };
  const std::vector<Case> cases = {
      {"Failed To Lookup Address information: Name or service not known", kDns},
      {"failed to lookup address; tls handshake; websocket", kDns},
      {"fatal: unable to access: Could not resolve host (getaddrinfo)", kDns},
      // U+212A KELVIN SIGN lowers to "k".
      {"failed to loo\xE2\x84\xAAup address", kDns},
      {"server certificate verification failed", kTls},
      {"SSL error: unknown CA", kTls},
      {"certificate check timed out", std::nullopt},
      {"tls handshake timed out", std::nullopt},
      // The TLS test fails on "timed out"; the protocol test does not
      // exclude it.
      {"tls handshake timed out; websocket upgrade rejected", kProtocol},
      {"tls handshake timeout; websocket upgrade rejected", std::nullopt},
      {"WebSocket protocol error: Invalid Frame header", kProtocol},
      {"invalid frame", kProtocol},
      {"websocket: connection closed", std::nullopt},
      {"websocket handshake refused", std::nullopt},
      // A keyword inside a URL decides nothing; the scheme must be lower case to be masked.
      {"fetch from wss://certificate.example/x failed", std::nullopt},
      {"fetch from https://getaddrinfo.example/repo.git' failed", std::nullopt},
      {"fetch from (git://dns-lookup.example) failed", std::nullopt},
      {"fetch from WSS://certificate.example/x failed", kTls},
      {"see https://a.example/x certificate", kTls},
      // The remote's own warnings are not our failure.
      {"remote: warning: certificate expires soon\r\nfatal: repository not found", std::nullopt},
      {"Warning: Remote certificate notice\nerror: early EOF", std::nullopt},
      {"remote: warning: ok\nfatal: certificate rejected", kTls},
      {"", std::nullopt},
      {"  \n\t\n ", std::nullopt},
      {"connection reset by peer", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vesk::sync::classify_naughty_error(c.error), c.category) << c.error;
  NaughtyListTracker tracker(12);
  EXPECT_EQ(tracker.classify_error("dns error"), kDns);
}

TEST(NaughtyList, BarsForTheExpiryFromTheFirstFailureOnly) {
  ManualClock clock;
  NaughtyListTracker tracker(12, clock.fn());
  EXPECT_FALSE(tracker.is_naughty("a.example"));
  EXPECT_TRUE(tracker.expire_old_entries().empty());

  const auto first = clock.now();
  EXPECT_TRUE(tracker.record("a.example", kDns, "dns error one"));
  clock.advance(10h);
  EXPECT_FALSE(tracker.record("a.example", kTls, "certificate two"));
  auto all = tracker.get_all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, "a.example");
  EXPECT_EQ(all[0].second.category, kDns);
  EXPECT_EQ(all[0].second.first_seen, first);
  EXPECT_EQ(all[0].second.last_seen, clock.now());
  EXPECT_EQ(all[0].second.failure_count, 2u);
  EXPECT_EQ(all[0].second.last_error, "certificate two");

  // Barred for 43200 whole seconds after the first failure, not the last.
  clock.advance(2h - 500ms);
  EXPECT_TRUE(tracker.is_naughty("a.example"));
  EXPECT_TRUE(tracker.expire_old_entries().empty());
  clock.advance(500ms);
  EXPECT_FALSE(tracker.is_naughty("a.example"));
  // A refresh of an expired entry does not restart the bar.
  EXPECT_FALSE(tracker.record("a.example", kDns, "dns error three"));
  EXPECT_FALSE(tracker.is_naughty("a.example"));
  EXPECT_EQ(tracker.expire_old_entries(), std::vector<std::string>{"a.example"});
  EXPECT_TRUE(tracker.get_all().empty());

  // Gone: the next failure lists the key afresh.
  EXPECT_TRUE(tracker.record("a.example", kDns, "dns error four"));
  EXPECT_TRUE(tracker.is_naughty("a.example"));
}

TEST(NaughtyList, ExpiryEdges) {
  ManualClock clock;
  NaughtyListTracker never(0, clock.fn());
  EXPECT_TRUE(never.record("x", kProtocol, "websocket"));
  EXPECT_FALSE(never.is_naughty("x"));
  EXPECT_EQ(never.expire_old_entries(), std::vector<std::string>{"x"});

  // Hours × 3600 saturates instead of wrapping to a short bar.
  NaughtyListTracker forever(std::numeric_limits<std::uint64_t>::max() / 1000, clock.fn());
  forever.record("y", kDns, "dns error");
  clock.advance(24h * 365 * 100);
  EXPECT_TRUE(forever.is_naughty("y"));
  EXPECT_TRUE(forever.expire_old_entries().empty());

  auto defaults = NaughtyListTracker::with_defaults();
  EXPECT_EQ(defaults->expiration_hours(), 12u);
}

}  // namespace
