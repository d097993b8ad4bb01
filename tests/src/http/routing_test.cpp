#include <gtest/gtest.h>

#include "src/http/client_ip.hpp"
#include "src/http/headers.hpp"
#include "src/http/routes.hpp"
#include "src/http/settings.hpp"

using namespace vesk::http;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

namespace {

bhttp::fields headers(std::initializer_list<std::pair<std::string, std::string>> kv) {
  bhttp::fields f;
  for (const auto& [k, v] : kv) f.insert(k, v);
  return f;
}

// Stand-ins for the path parsers of the git and contributor subsystems.
PathMatchers matchers() {
  PathMatchers m;
  m.git_url = [](std::string_view p) { return p.find(".git/") != std::string_view::npos; };
  m.prs_url = [](std::string_view p) { return p.starts_with("/prs/"); };
  m.repository_root_url = [](std::string_view p) {
    return p.starts_with("/npub1") || p.starts_with("/prs/") || p.starts_with("prs/");
  };
  return m;
}

}  // namespace

TEST(Routing, TheFirstMatchingRowWins) {
  FrontDoorSettings root;
  FrontDoorSettings based;
  based.base_path = "/relay";
  FrontDoorSettings prs_on;
  prs_on.quorl06_enable = true;
  const auto upgrade = headers({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
  const auto browser_upgrade = headers({{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}});
  const auto nip11 = headers({{"Accept", "application/nostr+json"}});
  const auto both = headers({{"Accept", "application/nostr+json"}, {"Connection", "upgrade"}, {"Upgrade", "WebSocket"}});
  const bhttp::fields none;

  struct Case {
    const char* name;
    const FrontDoorSettings& s;
    bhttp::verb method;
    std::string path;
    const bhttp::fields& h;
    Route want;
  };
  const std::vector<Case> cases = {
      {"outside the base path", based, bhttp::verb::get, "/other", none, Route::OutsideBasePath},
      {"base path itself is /", based, bhttp::verb::get, "/relay", upgrade, Route::WebSocket},
      {"base path with slash is /", based, bhttp::verb::get, "/relay/", nip11, Route::Nip11},
      {"options anywhere", root, bhttp::verb::options, "/npub1x/repo.git/info/refs", none, Route::Preflight},
      {"nip05", root, bhttp::verb::get, "/.well-known/nostr.json", none, Route::Nip05},
      {"nip05 head", root, bhttp::verb::head, "/.well-known/nostr.json", none, Route::Nip05},
      {"nip05 post is not nip05", root, bhttp::verb::post, "/.well-known/nostr.json", none, Route::Landing},
      {"nip05 needs base path /", based, bhttp::verb::get, "/relay/.well-known/nostr.json", none, Route::Landing},
      {"prs when enabled", prs_on, bhttp::verb::get, "/prs/npub1x/r.git/info/refs", none, Route::Prs},
      {"prs off falls to git", root, bhttp::verb::get, "/prs/npub1x/r.git/info/refs", none, Route::Git},
      {"prs page off is no repository page", root, bhttp::verb::get, "/prs/npub1x/r", none, Route::Landing},
      {"git", root, bhttp::verb::post, "/npub1x/r.git/git-receive-pack", none, Route::Git},
      {"nip11 beats upgrade", root, bhttp::verb::get, "/", both, Route::Nip11},
      {"repository page", root, bhttp::verb::get, "/npub1x/r", none, Route::RepositoryPage},
      {"upgrade", root, bhttp::verb::get, "/", upgrade, Route::WebSocket},
      {"upgrade as a token list", root, bhttp::verb::get, "/", browser_upgrade, Route::WebSocket},
      {"upgrade elsewhere is not", root, bhttp::verb::get, "/x", upgrade, Route::Landing},
      {"metrics by post", root, bhttp::verb::post, "/metrics", none, Route::Metrics},
      {"icon", root, bhttp::verb::get, "/icon.png", none, Route::Icon},
      {"landing", root, bhttp::verb::get, "/", none, Route::Landing},
      {"anything else", root, bhttp::verb::get, "/nothing/here", none, Route::Landing},
  };
  for (const auto& c : cases)
    EXPECT_EQ(route_name(choose_route(c.s, matchers(), c.method, c.path, c.h)), route_name(c.want)) << c.name;
}

TEST(Routing, HeaderValuesThatAreNotVisibleAsciiCountAsAbsent) {
  FrontDoorSettings root;
  auto h = headers({{"Accept", "application/nostr+json\x01"}});
  EXPECT_EQ(choose_route(root, matchers(), bhttp::verb::get, "/", h), Route::Landing);
  auto tab = headers({{"Accept", "text/html,\tapplication/nostr+json"}});
  EXPECT_EQ(choose_route(root, matchers(), bhttp::verb::get, "/", tab), Route::Nip11);
}

TEST(Routing, BasePathStripping) {
  FrontDoorSettings s;
  s.base_path = "/relay";
  EXPECT_EQ(s.strip_base_path("/relay"), "/");
  EXPECT_EQ(s.strip_base_path("/relay/"), "/");
  EXPECT_EQ(s.strip_base_path("/relay/x/y"), "/x/y");
  EXPECT_EQ(s.strip_base_path("/relayx"), std::nullopt);
  EXPECT_EQ(s.strip_base_path("/"), std::nullopt);
  FrontDoorSettings root;
  EXPECT_EQ(root.strip_base_path("/a"), "/a");
}

TEST(Routing, SettingsFromConfig) {
  vesk::config::Config c;
  c.domain = "  example.org//  ";
  c.base_path = "/relay";
  auto s = FrontDoorSettings::from_config(c);
  EXPECT_EQ(s.service_address, "example.org/relay");
  c.domain = "example.org";
  EXPECT_EQ(FrontDoorSettings::from_config(c).relay_name, "example.org quorl relay");
  c.relay_name_override = "Mine";
  c.base_path = "/";
  s = FrontDoorSettings::from_config(c);
  EXPECT_EQ(s.relay_name, "Mine");
  EXPECT_EQ(s.service_address, "example.org");
}

TEST(Headers, WebSocketAcceptKeyAndTokenLists) {
  // The worked example of RFC 6455.
  EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(header_has_token("Upgrade", "upgrade"));
  EXPECT_TRUE(header_has_token("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(header_has_token("keep-alive,upgrade ", "upgrade"));
  EXPECT_FALSE(header_has_token("keep-alive", "upgrade"));
  EXPECT_FALSE(header_has_token("upgraded", "upgrade"));
  EXPECT_FALSE(header_has_token("", "upgrade"));
}

TEST(ClientIp, TrustedProxiesAndForwardingHeaders) {
  std::vector<vesk::config::IpNetwork> trusted = {*vesk::config::IpNetwork::parse("10.0.0.0/8"),
                                                  *vesk::config::IpNetwork::parse("fd00::/8")};
  const tcp::endpoint proxy(make_address("10.1.2.3"), 5555);
  const tcp::endpoint direct(make_address("203.0.113.9"), 6666);

  struct Case {
    const char* name;
    tcp::endpoint peer;
    std::vector<std::pair<std::string, std::string>> h;
    std::string want_ip;
    std::vector<vesk::config::IpNetwork> nets;
  };
  const std::vector<Case> cases = {
      {"untrusted peer keeps its address", direct, {{"X-Forwarded-For", "1.1.1.1"}}, "203.0.113.9", trusted},
      {"client then trusted proxy", proxy, {{"X-Forwarded-For", "198.51.100.7, 10.9.9.9"}}, "198.51.100.7", trusted},
      {"rightmost untrusted wins", proxy, {{"X-Forwarded-For", "1.1.1.1, 2.2.2.2, 10.9.9.9"}}, "2.2.2.2", trusted},
      {"all trusted gives the leftmost", proxy, {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "10.0.0.1", trusted},
      {"one bad piece spoils the header", proxy, {{"X-Forwarded-For", "1.1.1.1, nonsense"}}, "10.1.2.3", trusted},
      {"empty piece spoils the header", proxy, {{"X-Forwarded-For", "1.1.1.1,,2.2.2.2"}}, "10.1.2.3", trusted},
      {"two lines are one list", proxy, {{"X-Forwarded-For", "3.3.3.3"}, {"X-Forwarded-For", "10.0.0.5"}}, "3.3.3.3", trusted},
      {"ipv4 with port", proxy, {{"X-Forwarded-For", "4.4.4.4:1234"}}, "4.4.4.4", trusted},
      {"bracketed ipv6 with port", proxy, {{"X-Forwarded-For", "[2001:db8::1]:443"}}, "2001:db8::1", trusted},
      {"bare ipv6", proxy, {{"X-Forwarded-For", "2001:db8::2"}}, "2001:db8::2", trusted},
      {"real ip when no forwarded-for", proxy, {{"X-Real-IP", " 5.5.5.5 "}}, "5.5.5.5", trusted},
      {"bad real ip", proxy, {{"X-Real-IP", "five"}}, "10.1.2.3", trusted},
      {"forwarded-for takes precedence", proxy, {{"X-Real-IP", "5.5.5.5"}, {"X-Forwarded-For", "6.6.6.6"}}, "6.6.6.6", trusted},
      {"empty trusted list ignores headers", proxy, {{"X-Forwarded-For", "7.7.7.7"}}, "10.1.2.3", {}},
  };
  for (const auto& c : cases) {
    bhttp::fields h;
    for (const auto& [k, v] : c.h) h.insert(k, v);
    EXPECT_EQ(client_ip::resolve_client_addr(c.peer, h, c.nets).address().to_string(), c.want_ip) << c.name;
  }
  bhttp::fields with_port;
  with_port.insert("X-Forwarded-For", "4.4.4.4:1234");
  EXPECT_EQ(client_ip::resolve_client_addr(proxy, with_port, trusted).port(), 1234);
}
