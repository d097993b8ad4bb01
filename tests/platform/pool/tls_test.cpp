#include "pool_fixture.hpp"
#include "platform/pool/websocket_transport.hpp"
#include "test_tls.hpp"

namespace pool_test {
namespace {

// wss:// against a server whose certificate comes from a CA made here: the
// pool connects when it trusts that CA, and refuses the certificate when
// it only has the system store.
TEST(PoolTls, VerifiesTheServerCertificate) {
  auto pki = make_test_pki();
  ASSERT_TRUE(pki.server) << "openssl could not make the test certificates";
  run_async([&pki](asio::any_io_executor ex) -> asio::awaitable<void> {
    StubRelay stub;
    auto keys = pn::Keys::generate();
    stub.stored = events_of(make_event(keys, 7, "over tls"));
    TestServer server(ex, stub.handler(), pki.server);
    CO_ASSERT_EQ(server.url().rfind("wss://127.0.0.1:", 0), 0u);

    pp::WebSocketTransport::Options trusting;
    trusting.extra_ca_pem.push_back(pki.ca_pem);
    auto transport = pp::WebSocketTransport::create(trusting);
    CO_ASSERT_TRUE(transport);
    pp::ClientConfig cfg;
    cfg.transport = *transport;
    auto client = pp::Client::create(ex, cfg);
    client->add_relay(server.url());
    auto connected = co_await client->try_connect_relay(server.url(), 3s);
    CO_ASSERT_TRUE_MSG(connected, connected.error().display());
    auto fetched = co_await client->fetch_events(kinds(1), 3s);
    CO_ASSERT_TRUE(fetched);
    CO_ASSERT_EQ(fetched->size(), 1u);
    EXPECT_EQ((*fetched)[0].content, "over tls");
    auto sent = co_await client->send_event(make_event(keys, 8, "back"), 3s);
    CO_ASSERT_TRUE(sent);
    EXPECT_EQ(sent->success.size(), 1u);
    co_await client->shutdown();

    auto strict = pp::Client::create(ex);  // system trust store only
    strict->add_relay(server.url());
    auto refused = co_await strict->try_connect_relay(server.url(), 3s);
    CO_ASSERT_FALSE(refused);
    const auto text = refused.error().display();
    EXPECT_TRUE(has_word(text, "tls handshake")) << text;
    EXPECT_TRUE(has_word(text, "certificate")) << text;
    co_await strict->shutdown();
  });
}

TEST(PoolTls, RefusesACertificateIssuedForAnotherName) {
  auto pki = make_test_pki();
  ASSERT_TRUE(pki.server);
  run_async([&pki](asio::any_io_executor ex) -> asio::awaitable<void> {
    StubRelay stub;
    TestServer server(ex, stub.handler(), pki.server);
    pp::WebSocketTransport::Options trusting;
    trusting.extra_ca_pem.push_back(pki.ca_pem);
    pp::ClientConfig cfg;
    cfg.transport = *pp::WebSocketTransport::create(trusting);
    auto client = pp::Client::create(ex, cfg);
    // Same server, reached by a name the certificate does not carry.
    const std::string by_name = "wss://localhost:" + std::to_string(server.port());
    client->add_relay(by_name);
    auto r = co_await client->try_connect_relay(by_name, 3s);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(has_word(r.error().display(), "tls handshake")) << r.error().display();
    co_await client->shutdown();
  });
}

}  // namespace
}  // namespace pool_test
