#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "src/outbound/policy.hpp"
#include "src/outbound/web_url.hpp"

namespace vesk::outbound {
namespace {

const OutboundTargetPolicy kStrict{false};
const OutboundTargetPolicy kOpen{true};

TEST(WebUrl, ReadsHostsTheWayBrowsersDo) {
  struct Case {
    std::string url;
    std::string host;  // empty: the parse fails
    HostKind kind = HostKind::Domain;
    std::optional<std::uint16_t> port = std::nullopt;
    std::string path = "/";
  };
  std::vector<Case> cases = {
      {"HTTPS://Relay.EXAMPLE.org:443/A", "relay.example.org", HostKind::Domain, std::nullopt, "/A"},
      {"wss://relay.example.org:8443", "relay.example.org", HostKind::Domain, 8443},
      {"http://127.1/", "127.0.0.1", HostKind::Ipv4},
      {"http://0x7f.0.0.1/", "127.0.0.1", HostKind::Ipv4},
      {"http://2130706433/", "127.0.0.1", HostKind::Ipv4},
      {"http://0177.0.0.1/", "127.0.0.1", HostKind::Ipv4},
      {"http://127.0.0.1./", "127.0.0.1", HostKind::Ipv4},
      {"http://%31%32%37.0.0.1/", "127.0.0.1", HostKind::Ipv4},
      {"http://[::FFFF:127.0.0.1]:80/", "::ffff:127.0.0.1", HostKind::Ipv6},
      {"http://h.example/a/%2e%2E/b/./c/..", "h.example", HostKind::Domain, std::nullopt, "/b/"},
      {"http://h.example\\a\\b", "h.example", HostKind::Domain, std::nullopt, "/a/b"},
      {"http://h.example/a b", "h.example", HostKind::Domain, std::nullopt, "/a%20b"},
      {"  http://h.example/\n ", "h.example"},
      {"http://256.0.0.1/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://[::1/", ""},
      {"http://h.example:99999/", ""},
      {"http:///", ""},
      {"relay.example.org", ""},
      {"http://h\xc3\xa9.example/", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto u = WebUrl::parse(tc.url);
    if (tc.host.empty()) {
      EXPECT_FALSE(u);
      continue;
    }
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->host, tc.host);
    EXPECT_EQ(u->host_kind, tc.kind);
    EXPECT_EQ(u->port, tc.port);
    EXPECT_EQ(u->path, tc.path);
  }
}

TEST(OutboundTargetPolicy, AuthorizeRefusesLocalAndSpecialTargets) {
  struct Case {
    OutboundTargetKind kind;
    std::string url;
    std::string reason;  // empty: allowed
  };
  using K = OutboundTargetKind;
  std::vector<Case> cases = {
      {K::Relay, "wss://relay.example.org", ""},
      {K::Relay, "WSS://relay.example.org", ""},
      {K::Relay, "http://relay.example.org", "scheme 'http' is not allowed for this target"},
      {K::Git, "wss://git.example.org/r.git", "scheme 'wss' is not allowed for this target"},
      {K::Git, "https://user@git.example.org/r.git", "URLs with embedded credentials are not allowed"},
      {K::Git, "https://user:pw@127.0.0.1/r.git", "URLs with embedded credentials are not allowed"},
      {K::Git, "https://:pw@git.example.org/r.git", "URLs with embedded credentials are not allowed"},
      {K::Relay, "ws://LOCALHOST../", "localhost is not an allowed target"},
      {K::Relay, "wss://a.b.localhost", "localhost is not an allowed target"},
      {K::Relay, "wss://intranet", "single-label hostname 'intranet' is a local name"},
      {K::Relay, "wss://db.corp.internal", "hostname 'db.corp.internal' uses local-use suffix '.internal'"},
      {K::Relay, "wss://printer.local.", "hostname 'printer.local' uses local-use suffix '.local'"},
      {K::Git, "http://x.onion/r", "hostname 'x.onion' uses local-use suffix '.onion'"},
      {K::Git, "http://127.0.0.1/r", "IP address 127.0.0.1 is not globally reachable"},
      // Number forms that an RFC 3986 parser would leave to the resolver.
      {K::Git, "http://127.1/r", "IP address 127.0.0.1 is not globally reachable"},
      {K::Git, "http://0x7f.0.0.1/r", "IP address 127.0.0.1 is not globally reachable"},
      {K::Git, "http://2130706433/r", "IP address 127.0.0.1 is not globally reachable"},
      {K::Git, "http://10.1.2.3/", "IP address 10.1.2.3 is not globally reachable"},
      {K::Git, "http://172.31.255.255/", "IP address 172.31.255.255 is not globally reachable"},
      {K::Git, "http://100.127.0.1/", "IP address 100.127.0.1 is not globally reachable"},
      {K::Git, "http://192.0.0.9/", "IP address 192.0.0.9 is not globally reachable"},
      {K::Git, "http://198.19.0.1/", "IP address 198.19.0.1 is not globally reachable"},
      {K::Git, "http://255.255.255.255/", "IP address 255.255.255.255 is not globally reachable"},
      {K::Git, "http://172.32.0.1/", ""},
      {K::Git, "http://100.128.0.1/", ""},
      {K::Git, "http://198.20.0.1/", ""},
      {K::Git, "http://[::1]/", "IP address ::1 is not globally reachable"},
      {K::Git, "http://[::ffff:127.0.0.1]/", "IP address ::ffff:127.0.0.1 is not globally reachable"},
      {K::Git, "http://[::127.0.0.1]/", "IP address ::127.0.0.1 is not globally reachable"},
      {K::Git, "http://[fd00::1]/", "IP address fd00::1 is not globally reachable"},
      {K::Git, "http://[fe80::1]/", "IP address fe80::1 is not globally reachable"},
      {K::Git, "http://[fec0::1]/", "IP address fec0::1 is not globally reachable"},
      {K::Git, "http://[ff02::1]/", "IP address ff02::1 is not globally reachable"},
      {K::Git, "http://[2001:db8::1]/", "IP address 2001:db8::1 is not globally reachable"},
      {K::Git, "http://[2001:2::1]/", "IP address 2001:2::1 is not globally reachable"},
      {K::Git, "http://[3fff::1]/", "IP address 3fff::1 is not globally reachable"},
      {K::Git, "http://[100::1]/", "IP address 100::1 is not globally reachable"},
      {K::Git, "http://[::ffff:8.8.8.8]/", ""},
      {K::Git, "http://[2001:4860::1]/", ""},
      {K::Git, "http://[3fff:1000::1]/", ""},
      {K::Git, "not a url", "invalid URL: relative URL without a base"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto r = kStrict.authorize(tc.kind, tc.url);
    if (tc.reason.empty()) EXPECT_TRUE(r) << r.error();
    else EXPECT_EQ(r ? "allowed" : r.error(), tc.reason);
  }
}

TEST(OutboundTargetPolicy, AuthorizedTargetFields) {
  auto r = kStrict.authorize(OutboundTargetKind::Relay, "wss://Relay.Example.org./x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->host, "relay.example.org");
  EXPECT_EQ(r->port, 443);
  EXPECT_FALSE(r->address);
  EXPECT_EQ(kStrict.authorize(OutboundTargetKind::Relay, "ws://relay.example.org")->port, 80);
  auto v6 = kStrict.authorize(OutboundTargetKind::Git, "https://[2001:4860::1]:8443/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "2001:4860::1");
  EXPECT_EQ(v6->port, 8443);
  ASSERT_TRUE(v6->address);

  // Allowing non-global targets drops only the reachability checks.
  EXPECT_TRUE(kOpen.authorize(OutboundTargetKind::Git, "http://127.0.0.1:9/r"));
  EXPECT_TRUE(kOpen.authorize(OutboundTargetKind::Relay, "ws://localhost:7000"));
  EXPECT_FALSE(kOpen.authorize(OutboundTargetKind::Relay, "http://localhost:7000"));
  EXPECT_FALSE(kOpen.authorize(OutboundTargetKind::Git, "http://u:p@localhost/"));
}

TEST(OutboundTargetPolicy, ResolvedTargets) {
  using Answer = Vetted<ResolvedTarget>;
  struct Answers {
    Answer open_literal, open_name, literal, loopback_name;
  };
  platform::async::Runtime rt(2);
  // One block_on for the lot: the runtime runs one top-level task.
  auto a = rt.block_on([]() -> boost::asio::awaitable<Answers> {
    auto git = OutboundTargetKind::Git;
    // Separate statements: g++ 12 mishandles co_await inside braced initialisers.
    auto open_literal = co_await kOpen.authorize_resolved(git, "http://127.0.0.1/");
    auto open_name = co_await kOpen.authorize_resolved(git, "http://localhost/");
    auto literal = co_await kStrict.authorize_resolved(git, "http://8.8.8.8/");
    auto loopback_name = co_await kStrict.authorize_resolved(git, "http://loopback.vesk-test.example./");
    co_return Answers{open_literal, open_name, literal, loopback_name};
  }());
  ASSERT_TRUE(a.open_literal);
  EXPECT_TRUE(a.open_literal->addresses.empty());
  ASSERT_TRUE(a.open_name) << a.open_name.error();
  EXPECT_TRUE(a.open_name->addresses.empty());
  ASSERT_TRUE(a.literal);
  ASSERT_EQ(a.literal->addresses.size(), 1u);
  EXPECT_EQ(a.literal->addresses[0].to_string(), "8.8.8.8");
  // Without network access the name does not resolve; either way it must not pass.
  ASSERT_FALSE(a.loopback_name);
  EXPECT_TRUE(a.loopback_name.error().starts_with("DNS resolution failed") ||
              a.loopback_name.error().starts_with("host resolved to non-globally-reachable address"))
      << a.loopback_name.error();
}

TEST(UrlMatchesService, HostsPortsAndPaths) {
  struct Case {
    std::string url, service;
    bool exact;
    bool matches;
  };
  std::vector<Case> cases = {
      {"https://relay.example.org/quorl/owner/repo.git", "relay.example.org/quorl", false, true},
      {"https://relay.example.org/quorlx/repo.git", "relay.example.org/quorl", false, false},
      {"wss://relay.example.org/quorl/", "relay.example.org/quorl", true, true},
      {"wss://relay.example.org/quorl/sub", "relay.example.org/quorl", true, false},
      {"wss://relay.example.org:8443", "relay.example.org", true, false},
      {"wss://relay.example.org:443/", "relay.example.org", true, true},
      {"wss://RELAY.example.org./", " relay.example.org/ ", true, true},
      {"relay.example.org/x.git", "relay.example.org", false, true},
      {"http://relay.example.org:8080/x", "relay.example.org:8080", false, true},
      {"https://relay.example.org/x", "relay.example.org:8080", false, false},
      {"https://relay.example.org/x", "https://relay.example.org:443", false, true},
      {"https://other.example.org/x", "relay.example.org", false, false},
      {"https://relay.example.org/x", "  /", false, false},
      {"https://user@relay.example.org/x?q#f", "relay.example.org", false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url + " vs " + tc.service);
    EXPECT_EQ(url_matches_service(tc.url, tc.service, tc.exact), tc.matches);
  }
}

}  // namespace
}  // namespace vesk::outbound
