#include "platform/pool/http_client.hpp"

#include "platform/pool/websocket_transport.hpp"
#include "pool_fixture.hpp"
#include "test_tls.hpp"

namespace pool_test {
namespace {

pp::HttpGetRequest get_of(std::string url) {
  pp::HttpGetRequest r;
  r.url = std::move(url);
  r.headers.emplace_back("Accept", "application/nostr+json");
  r.timeout = 2000ms;
  return r;
}

std::string http_url(const TestServer& s, std::string host = "127.0.0.1") {
  return "http://" + host + ":" + std::to_string(s.port()) + "/path?q=1";
}

// Statuses come back as they are: a redirect is not followed, and the body
// of a non-success status is not read.
TEST(PoolHttpClient, ReturnsTheStatusAndNeverFollowsARedirect) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    StubRelay stub;
    auto answer = [](const HttpSeen& seen) {
      if (seen.target == "/moved") return HttpAnswer{301, "", {{"Location", "/path"}}, {}};
      return HttpAnswer{200, "{\"name\":\"x\"}", {}, {}};
    };
    TestServer server(ex, stub.handler(), nullptr, UpgradeMode::Accept, answer);
    auto client = pp::HttpClient::create();
    auto ok = co_await client->get(get_of(http_url(server)));
    CO_ASSERT_TRUE_MSG(ok, ok.error().display());
    EXPECT_EQ(ok->status, 200u);
    EXPECT_EQ(ok->body, "{\"name\":\"x\"}");
    auto moved = co_await client->get(get_of("http://127.0.0.1:" + std::to_string(server.port()) + "/moved"));
    CO_ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 301u);
    EXPECT_TRUE(moved->body.empty());
    auto seen = server.http_requests();
    CO_ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/path?q=1");
    EXPECT_EQ(seen[0].accept, "application/nostr+json");
    EXPECT_EQ(seen[1].target, "/moved");
  });
}

TEST(PoolHttpClient, BoundsTheBodyAndTheTime) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    StubRelay stub;
    auto answer = [](const HttpSeen& seen) {
      if (seen.target == "/slow") return HttpAnswer{200, "{}", {}, 3000ms};
      return HttpAnswer{200, std::string(70 * 1024, 'a'), {}, {}};
    };
    TestServer server(ex, stub.handler(), nullptr, UpgradeMode::Accept, answer);
    auto client = pp::HttpClient::create();
    auto huge = co_await client->get(get_of(http_url(server)));
    CO_ASSERT_FALSE(huge);
    EXPECT_TRUE(has_word(huge.error().display(), "exceeds the limit of 65536 bytes")) << huge.error().display();
    auto req = get_of("http://127.0.0.1:" + std::to_string(server.port()) + "/slow");
    req.timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    auto slow = co_await client->get(req);
    CO_ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind(), platform::ErrorKind::Timeout) << slow.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  });
}

// Pinned addresses: the URL names "localhost", the vetted address is
// 127.0.0.2, and only a server there answers. Both the GET and the
// WebSocket connection must go to the pinned address instead of looking
// the name up again.
TEST(PoolHttpClient, PinnedAddressesReplaceTheLookupForGetsAndRelays) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    StubRelay stub;
    auto answer = [](const HttpSeen&) { return HttpAnswer{200, "pinned", {}, {}}; };
    TestServer server(ex, stub.handler(), nullptr, UpgradeMode::Accept, answer, "127.0.0.2");
    const std::vector<asio::ip::address> pinned(1, asio::ip::make_address("127.0.0.2"));

    auto req = get_of(http_url(server, "localhost"));
    req.addresses = pinned;
    auto got = co_await pp::HttpClient::create()->get(req);
    CO_ASSERT_TRUE_MSG(got, got.error().display());
    EXPECT_EQ(got->body, "pinned");
    CO_ASSERT_EQ(server.http_requests().size(), 1u);
    EXPECT_EQ(server.http_requests()[0].host, "localhost:" + std::to_string(server.port()));

    auto client = pp::Client::create(ex);
    const std::string url = "ws://localhost:" + std::to_string(server.port());
    auto options = client->options().relay;
    options.addresses = pinned;
    CO_ASSERT_TRUE(client->add_relay(url, options));
    auto connected = co_await client->try_connect_relay(url, 2s);
    EXPECT_TRUE(connected) << connected.error().display();
    EXPECT_EQ(server.upgrades(), 1);
    co_await client->shutdown();
  });
}

// https over the transport's own TLS setup: the test CA is trusted there,
// and the certificate must name the URL's host.
TEST(PoolHttpClient, SharesTheTransportsTlsSetup) {
  auto pki = make_test_pki();
  ASSERT_TRUE(pki.server);
  run_async([&pki](asio::any_io_executor ex) -> asio::awaitable<void> {
    StubRelay stub;
    auto answer = [](const HttpSeen&) { return HttpAnswer{200, "secure", {}, {}}; };
    TestServer server(ex, stub.handler(), pki.server, UpgradeMode::Accept, answer);
    pp::WebSocketTransport::Options trusting;
    trusting.extra_ca_pem.push_back(pki.ca_pem);
    auto transport = pp::WebSocketTransport::create(trusting);
    CO_ASSERT_TRUE(transport);
    auto client = pp::HttpClient::create((*transport)->tls());
    const std::string port = std::to_string(server.port());
    auto got = co_await client->get(get_of("https://127.0.0.1:" + port + "/"));
    CO_ASSERT_TRUE_MSG(got, got.error().display());
    EXPECT_EQ(got->body, "secure");
    auto wrong_name = co_await client->get(get_of("https://localhost:" + port + "/"));
    CO_ASSERT_FALSE(wrong_name);
    EXPECT_TRUE(has_word(wrong_name.error().display(), "tls handshake")) << wrong_name.error().display();
    auto untrusted = co_await pp::HttpClient::create()->get(get_of("https://127.0.0.1:" + port + "/"));
    CO_ASSERT_FALSE(untrusted);
    EXPECT_TRUE(has_word(untrusted.error().display(), "certificate")) << untrusted.error().display();
  });
}

}  // namespace
}  // namespace pool_test
