// The pool against our own relay-server layer: over the in-process
// transport, and over a real WebSocket on 127.0.0.1.
#include "pool_fixture.hpp"

#include "pellam/memory_database.hpp"
#include "platform/pool/in_process_transport.hpp"
#include "platform/relay/relay.hpp"
#include "platform/relay/websocket_transport.hpp"
#include "platform/relay/write_policy.hpp"
#include "support/log_capture.hpp"

namespace pool_test {
namespace {

namespace pr = platform::relay;
namespace ng = platform::negentropy;

std::shared_ptr<pr::Relay> make_own_relay() {
  auto db = std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore::make_default());
  return pr::Relay::create(db, std::make_shared<pr::AcceptAllPolicy>());
}

// Accepts WebSocket upgrades on 127.0.0.1 and hands each session to the relay.
struct OwnRelayServer {
  struct State {
    State(asio::any_io_executor e, std::shared_ptr<pr::Relay> r)
        : ex(e), acceptor(e, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), relay(std::move(r)) {}
    asio::any_io_executor ex;
    tcp::acceptor acceptor;
    std::shared_ptr<pr::Relay> relay;
  };

  OwnRelayServer(asio::any_io_executor ex, std::shared_ptr<pr::Relay> relay)
      : state(std::make_shared<State>(ex, std::move(relay))) {
    asio::co_spawn(ex, accept_loop(state), asio::detached);
  }
  ~OwnRelayServer() {
    auto s = state;
    asio::post(s->acceptor.get_executor(), [s] {
      boost::system::error_code ec;
      s->acceptor.close(ec);
    });
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(state->acceptor.local_endpoint().port()); }

  static asio::awaitable<void> serve(std::shared_ptr<State> s, tcp::socket sock) {
    boost::system::error_code pec;
    auto peer = sock.remote_endpoint(pec);
    pr::WebSocketStream ws(std::move(sock));
    auto [ec] = co_await ws.async_accept(tuple_awaitable);
    if (ec) co_return;
    co_await s->relay->take_connection(std::move(ws), peer);
  }
  static asio::awaitable<void> accept_loop(std::shared_ptr<State> s) {
    for (;;) {
      auto [ec, sock] = co_await s->acceptor.async_accept(tuple_awaitable);
      if (ec) co_return;
      asio::co_spawn(s->ex, serve(s, std::move(sock)), asio::detached);
    }
  }
  std::shared_ptr<State> state;
};

// Publish, stored events before EOSE, live delivery, fetch, OK replies and
// reconciliation: the same conversation over both transports.
asio::awaitable<void> converse(std::shared_ptr<pp::Client> client, std::string url) {
  auto keys = pn::Keys::generate();
  auto connected = co_await client->try_connect_relay(url, 3s);
  CO_ASSERT_TRUE_MSG(connected, connected.error().display());
  auto relay = *client->relay(url);

  auto first = make_event(keys, 1000, "first");
  auto sent = co_await relay->send_event(first, 3s);
  CO_ASSERT_TRUE_MSG(sent, sent.error().display());
  EXPECT_TRUE(sent->accepted) << sent->message;
  auto again = co_await relay->send_event(first, 3s);
  CO_ASSERT_TRUE(again);
  EXPECT_TRUE(again->message.rfind("duplicate:", 0) == 0) << again->message;

  auto stream = relay->notifications();
  auto id = co_await relay->subscribe(kinds(1), std::string("live"));
  CO_ASSERT_TRUE(id);
  auto n1 = co_await wait_for(stream, [](auto& n) {
    return std::holds_alternative<pp::Notification::Event>(n.value) || relay_message<pp::RelayEose>(n) != nullptr;
  });
  CO_ASSERT_TRUE(n1);
  CO_ASSERT_TRUE(std::holds_alternative<pp::Notification::Event>(n1->value));
  EXPECT_EQ(*std::get<pp::Notification::Event>(n1->value).event, first);
  auto n2 = co_await wait_for(stream, [](auto& n) { return relay_message<pp::RelayEose>(n) != nullptr; });
  CO_ASSERT_TRUE(n2);

  // A later event arrives live on the open subscription.
  auto second = make_event(keys, 2000, "second");
  auto sent2 = co_await relay->send_event(second, 3s);
  CO_ASSERT_TRUE(sent2);
  auto live = co_await wait_for(stream, [](auto& n) { return std::holds_alternative<pp::Notification::Event>(n.value); });
  CO_ASSERT_TRUE(live);
  EXPECT_EQ(*std::get<pp::Notification::Event>(live->value).event, second);

  auto fetched = co_await client->fetch_events(kinds(1), 3s);
  CO_ASSERT_TRUE(fetched);
  CO_ASSERT_EQ(fetched->size(), 2u);
  EXPECT_EQ((*fetched)[0], second);

  // Reconciliation: we hold `first` and one event the relay never saw.
  auto only_local = make_event(keys, 1500, "local");
  std::vector<ng::Item> inventory;
  inventory.push_back(ng::make_item(first.created_at, first.id));
  inventory.push_back(ng::make_item(only_local.created_at, only_local.id));
  auto filter = kinds(1);
  auto diff = co_await relay->reconcile(filter[0], inventory);
  CO_ASSERT_TRUE_MSG(diff, diff.error().display());
  CO_ASSERT_EQ(diff->have.size(), 1u);
  EXPECT_EQ(pn::EventId(diff->have[0]), only_local.id);
  CO_ASSERT_EQ(diff->need.size(), 1u);
  EXPECT_EQ(pn::EventId(diff->need[0]), second.id);
  co_await client->shutdown();
}

TEST(PoolOwnRelay, InProcessTransport) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto own = make_own_relay();
    pp::ClientConfig cfg;
    cfg.transport = std::make_shared<pp::InProcessRelayTransport>(own);
    EXPECT_FALSE(cfg.transport->support_ping());
    auto client = pp::Client::create(ex, cfg);
    // The URL only names the entry; the transport ignores it.
    const std::string url = "ws://127.0.0.1:1/";
    client->add_relay(url);
    co_await converse(client, url);

    // Two connects make two independent sessions.
    auto a = pp::Client::create(ex, cfg);
    auto b = pp::Client::create(ex, cfg);
    a->add_relay(url);
    b->add_relay(url);
    auto ra = co_await a->try_connect_relay(url, 2s);
    auto rb = co_await b->try_connect_relay(url, 2s);
    CO_ASSERT_TRUE(ra && rb);
    co_await a->shutdown();
    auto still = co_await b->fetch_events(kinds(1), 2s);
    EXPECT_TRUE(still);
    co_await b->shutdown();
  });
}

// The pipe carries no close frames, so a relay that ends the session shows
// only as the end of the client's session: the relay's reason goes to the
// debug log, once per session.
TEST(PoolOwnRelay, InProcessSessionTheRelayEndsWithAnErrorIsLoggedOnceAndEndsTheClientSession) {
  vesk::testing::LogCapture logs;
  run_async([&logs](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto db = std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore::make_default());
    pr::RelayLimits limits;
    limits.max_connections = 0;  // every client session is refused with an error
    auto own = pr::Relay::create(db, std::make_shared<pr::AcceptAllPolicy>(), limits);
    pp::ClientConfig cfg;
    cfg.transport = std::make_shared<pp::InProcessRelayTransport>(own, pr::SessionOrigin::Client);
    auto client = pp::Client::create(ex, cfg);
    const std::string url = "ws://127.0.0.1:1/";
    client->add_relay(url);
    auto stream = client->notifications();
    auto connected = co_await client->try_connect_relay(url, 2s);
    (void)connected;  // the pipe connects; the relay then refuses the session
    auto ended = co_await wait_for(stream, [](auto& n) { return is_status(n, pp::RelayStatus::Disconnected); }, 10s);
    CO_ASSERT_TRUE(ended);
    const std::string line = "In-process self-subscription session ended";
    for (int i = 0; i < 200 && logs.count(line) == 0; ++i) co_await pause(25ms);
    EXPECT_EQ(logs.count(line + " error=maximum number of connections reached"), 1u);
    co_await client->shutdown();
  });
  EXPECT_EQ(logs.count("In-process self-subscription session ended"), 1u);
}

TEST(PoolOwnRelay, WebSocketOnLoopback) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto own = make_own_relay();
    OwnRelayServer server(ex, own);
    auto client = pp::Client::create(ex);
    client->add_relay(server.url());
    co_await converse(client, server.url());
  });
}

}  // namespace
}  // namespace pool_test
