#include "pool_fixture.hpp"

#include "platform/nostr/nip42.hpp"
#include "platform/nostr/relay_url.hpp"
#include "platform/pool/authenticator.hpp"

namespace pool_test {
namespace {

// A client with one relay added but not connected, and a stream of that
// relay's notifications opened before anything happens on it.
struct OneRelay {
  std::shared_ptr<pp::Client> client;
  std::shared_ptr<pp::Relay> relay;
  pp::NotificationStream stream;
};

// The next message from the client that parses; nothing once the
// connection ends.
asio::awaitable<std::optional<pn::ClientMessage>> next_client_message(ServerConn& c) {
  for (;;) {
    auto text = co_await c.read();
    if (!text) co_return std::nullopt;
    auto msg = pn::parse_client_message(*text);
    if (msg) co_return std::move(*msg);
  }
}

OneRelay one_relay(asio::any_io_executor ex, const std::string& url, pp::ClientConfig cfg = {}) {
  auto client = pp::Client::create(ex, std::move(cfg));
  client->add_relay(url);
  auto relay = *client->relay(url);
  auto stream = relay->notifications();
  return OneRelay{std::move(client), std::move(relay), std::move(stream)};
}

TEST(PoolClient, RegistryKeysRelaysByTheirUrlText) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = pp::Client::create(ex);
    EXPECT_TRUE(*client->add_relay("ws://127.0.0.1:1/"));
    EXPECT_FALSE(*client->add_relay("ws://127.0.0.1:1/"));  // already there
    EXPECT_TRUE(*client->add_relay("ws://127.0.0.1:1"));    // another text, another entry
    EXPECT_FALSE(client->add_relay("https://127.0.0.1:1"));
    auto missing = client->relay("ws://127.0.0.1:2");
    CO_ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, nullptr);
    EXPECT_FALSE(client->relay("not a url"));
    auto r = *client->relay("ws://127.0.0.1:1/");
    CO_ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status(), pp::RelayStatus::Initialized);
    EXPECT_EQ(client->relays().size(), 2u);

    auto stream = r->notifications();
    auto aw1 = co_await client->force_remove_relay("ws://127.0.0.1:1/");
    EXPECT_TRUE(static_cast<bool>(aw1));
    EXPECT_EQ(*client->relay("ws://127.0.0.1:1/"), nullptr);
    EXPECT_EQ(r->status(), pp::RelayStatus::Terminated);
    auto aw2 = co_await wait_for(stream, [](auto& n) { return is_status(n, pp::RelayStatus::Terminated); });
    EXPECT_TRUE(static_cast<bool>(aw2));
    auto aw3 = co_await stream.next();  // a removed relay's streams end
    EXPECT_FALSE(static_cast<bool>(aw3));
    auto aw4 = co_await client->force_remove_relay("ws://127.0.0.1:1/");
    EXPECT_FALSE(static_cast<bool>(aw4));
    co_await client->shutdown();
    EXPECT_FALSE(client->add_relay("ws://127.0.0.1:3"));
  });
}

TEST(PoolClient, SubscribeFetchAndSendAgainstAStoredEventsRelay) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    StubRelay stub;
    auto keys = pn::Keys::generate();
    auto older_a = make_event(keys, 1000, "a");
    auto older_b = make_event(keys, 1000, "b");
    auto newer = make_event(keys, 2000, "c");
    stub.stored = events_of(older_a, newer, older_b, newer);  // the relay repeats one event
    TestServer server(ex, stub.handler());

    auto client = pp::Client::create(ex);
    CO_ASSERT_TRUE(*client->add_relay(server.url()));
    auto all = client->notifications();
    auto aw5 = co_await client->try_connect_relay(server.url(), 2s);
    CO_ASSERT_TRUE(static_cast<bool>(aw5));
    auto relay = *client->relay(server.url());
    EXPECT_EQ(relay->status(), pp::RelayStatus::Connected);
    auto aw6 = co_await wait_for(all, [](auto& n) { return is_status(n, pp::RelayStatus::Connected); });
    EXPECT_TRUE(static_cast<bool>(aw6));

    // Live subscription: every event comes before the EOSE, then it stays open.
    auto stream = relay->notifications();
    auto out = co_await client->subscribe(kinds(1));
    CO_ASSERT_TRUE(out);
    EXPECT_TRUE(out->failed.empty());
    EXPECT_EQ(out->success.count(server.url()), 1u);
    int events = 0;
    for (;;) {
      auto n = co_await stream.next_until(std::chrono::steady_clock::now() + 3s);
      CO_ASSERT_TRUE(n && *n);
      if (auto* e = std::get_if<pp::Notification::Event>(&(*n)->value)) {
        EXPECT_EQ(e->subscription_id, out->subscription_id);
        ++events;
      } else if (auto* eose = relay_message<pp::RelayEose>(**n)) {
        EXPECT_EQ(eose->subscription_id, out->subscription_id);
        break;
      }
    }
    EXPECT_EQ(events, 4);
    EXPECT_TRUE(relay->has_subscription(out->subscription_id));

    // Fetch: each event once, newest first, equal times by id.
    auto fetched = co_await client->fetch_events(kinds(1), 2s);
    CO_ASSERT_TRUE(fetched);
    CO_ASSERT_EQ(fetched->size(), 3u);
    EXPECT_EQ((*fetched)[0], newer);
    EXPECT_TRUE((*fetched)[1].id < (*fetched)[2].id);
    EXPECT_EQ((*fetched)[1].created_at, 1000u);

    // Send: accepted and refused relays are told apart.
    auto sent = co_await client->send_event(make_event(keys, 3000, "new"), 2s);
    CO_ASSERT_TRUE(sent);
    EXPECT_EQ(sent->success.count(server.url()), 1u);
    auto refused = co_await client->send_event_to(urls(server.url()), make_event(keys, 3001, "refuse"), 2s);
    CO_ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->success.empty());
    EXPECT_EQ(refused->failed.at(server.url()), "blocked: not here");

    auto aw7 = co_await client->unsubscribe(out->subscription_id);
    EXPECT_TRUE(static_cast<bool>(aw7));
    EXPECT_FALSE(relay->has_subscription(out->subscription_id));
    co_await pause(100ms);
    EXPECT_EQ(stub.count("[\"CLOSE\",\"" + out->subscription_id), 1);
    co_await client->shutdown();
  });
}

TEST(PoolClient, AutoCloseAfterEoseAndAfterItsTimeLimit) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    StubRelay stub;
    TestServer server(ex, stub.handler());
    // A second relay that takes REQs and never answers them.
    StubRelay silent_log;
    TestServer silent(ex, [&silent_log](std::shared_ptr<ServerConn> c) -> asio::awaitable<void> {
      for (;;) {
        auto m = co_await c->read();
        if (!m) co_return;
        std::lock_guard lk(silent_log.mu);
        silent_log.received.push_back(*m);
      }
    });
    auto client = pp::Client::create(ex);
    client->add_relay(server.url());
    client->add_relay(silent.url());
    co_await client->connect(2s);
    auto relay = *client->relay(server.url());
    CO_ASSERT_TRUE(relay->is_connected());
    CO_ASSERT_TRUE((*client->relay(silent.url()))->is_connected());

    auto id = co_await relay->subscribe(kinds(1), std::string("ac"), pp::AutoCloseOptions{});
    CO_ASSERT_TRUE(id);
    EXPECT_EQ(*id, "ac");
    co_await pause(200ms);
    EXPECT_FALSE(relay->has_subscription("ac"));
    EXPECT_EQ(stub.count("[\"CLOSE\",\"ac\"]"), 1);

    auto silent_relay = *client->relay(silent.url());
    pp::AutoCloseOptions limited;
    limited.timeout = 200ms;
    auto aw8 = co_await silent_relay->subscribe(kinds(1), std::string("t"), limited);
    CO_ASSERT_TRUE(static_cast<bool>(aw8));
    EXPECT_TRUE(silent_relay->has_subscription("t"));
    co_await pause(600ms);
    EXPECT_FALSE(silent_relay->has_subscription("t"));
    EXPECT_EQ(silent_log.count("[\"CLOSE\",\"t\"]"), 1);
    co_await client->shutdown();
  });
}

TEST(PoolClient, ReconnectsOnlyWhenAskedAfterTheServerCloses) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    StubRelay stub;
    std::atomic<int> sessions{0};
    auto inner = stub.handler();
    TestServer server(ex, [&](std::shared_ptr<ServerConn> c) -> asio::awaitable<void> {
      if (++sessions == 1) {
        co_await c->read();  // the first REQ, then the server goes away
        co_await c->close();
        co_return;
      }
      co_await inner(c);
    });
    auto [client, relay, stream] = one_relay(ex, server.url());
    auto aw9 = co_await relay->connect(2s);
    CO_ASSERT_TRUE(static_cast<bool>(aw9));
    auto aw10 = co_await relay->subscribe(kinds(1), std::string("live"));
    CO_ASSERT_TRUE(static_cast<bool>(aw10));
    auto aw11 = co_await wait_for(stream, [](auto& n) { return is_status(n, pp::RelayStatus::Disconnected); });
    EXPECT_TRUE(static_cast<bool>(aw11));
    EXPECT_EQ(relay->status(), pp::RelayStatus::Disconnected);
    EXPECT_FALSE(relay->has_subscription("live"));
    CO_ASSERT_TRUE(relay->last_error());
    EXPECT_TRUE(has_word(*relay->last_error(), "closed")) << *relay->last_error();
    auto aw12 = co_await relay->subscribe(kinds(1));  // not connected
    EXPECT_FALSE(static_cast<bool>(aw12));

    // The caller reconnects; nothing is re-subscribed behind its back.
    auto aw13 = co_await relay->connect(2s);
    CO_ASSERT_TRUE(static_cast<bool>(aw13));
    EXPECT_EQ(server.accepted(), 2);
    co_await pause(150ms);
    EXPECT_TRUE(stub.messages().empty());
    auto fetched = co_await relay->fetch_events(kinds(1), 2s);
    EXPECT_TRUE(fetched);
    co_await client->disconnect();
    EXPECT_EQ(relay->status(), pp::RelayStatus::Terminated);
    auto aw14 = co_await wait_for(stream, [](auto& n) { return is_status(n, pp::RelayStatus::Terminated); });
    EXPECT_TRUE(static_cast<bool>(aw14));
    co_await client->shutdown();
  });
}

// A relay that demands NIP-42 before it serves REQs. `grant` decides whether
// a valid AUTH is accepted.
struct AuthRelay {
  std::string url;
  bool grant = true;
  pn::Event stored;
  std::atomic<int> reqs{0};
  std::atomic<int> auths{0};

  TestServer::Handler handler() {
    return [this](std::shared_ptr<ServerConn> c) -> asio::awaitable<void> {
      bool authed = false;
      bool challenged = false;
      for (;;) {
        auto msg = co_await next_client_message(*c);
        if (!msg) co_return;
        if (auto* req = std::get_if<pn::ClientReq>(&*msg)) {
          ++reqs;
          if (!authed) {
            // The challenge comes with the first refusal, so the retry is
            // always the one that follows authentication.
            if (!challenged) co_await c->write(pn::relay_auth("challenge-1"));
            challenged = true;
            co_await c->write(pn::relay_closed(req->subscription_id, "auth-required: members only"));
          } else {
            co_await c->write(pn::relay_event(req->subscription_id, stored));
            co_await c->write(pn::relay_eose(req->subscription_id));
          }
        } else if (auto* auth = std::get_if<pn::ClientAuth>(&*msg)) {
          ++auths;
          auto relay_url = *pn::RelayUrl::parse(url);
          const bool valid = auth->event.verify() && pn::is_valid_auth_event(auth->event, relay_url, "challenge-1");
          authed = valid && grant;
          co_await c->write(pn::relay_ok(auth->event.id, authed, authed ? "" : "restricted: not a member"));
        }
      }
    };
  }
};

TEST(PoolClient, AnswersAuthAndRepeatsTheRefusedReqOnce) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto keys = pn::Keys::generate();
    for (int round = 0; round < 2; ++round) {
      const bool grant = round == 0;
      AuthRelay auth_relay;
      auth_relay.grant = grant;
      auth_relay.stored = make_event(keys, 1000, "members");
      TestServer server(ex, auth_relay.handler());
      auth_relay.url = server.url();

      pp::ClientConfig cfg;
      cfg.authenticator = std::make_shared<pp::SignerAuthenticator>(keys);
      auto [client, relay, stream] = one_relay(ex, server.url(), cfg);
      auto aw15 = co_await relay->connect(2s);
      CO_ASSERT_TRUE(static_cast<bool>(aw15));
      auto id = co_await relay->subscribe(kinds(1), std::string("s"));
      CO_ASSERT_TRUE(id);

      if (grant) {
        auto ev = co_await wait_for(stream, [](auto& n) { return std::holds_alternative<pp::Notification::Event>(n.value); });
        CO_ASSERT_TRUE(ev);
        EXPECT_EQ(*std::get<pp::Notification::Event>(ev->value).event, auth_relay.stored);
        EXPECT_TRUE(relay->is_authenticated());
        EXPECT_EQ(auth_relay.reqs.load(), 2);
        EXPECT_TRUE(relay->has_subscription("s"));
      } else {
        auto failed = co_await wait_for(stream, [](auto& n) {
          return std::holds_alternative<pp::Notification::AuthenticationFailed>(n.value);
        });
        EXPECT_TRUE(failed);
        co_await pause(200ms);
        EXPECT_FALSE(relay->is_authenticated());
        EXPECT_EQ(auth_relay.reqs.load(), 1);  // no retry without authentication
        EXPECT_TRUE(relay->has_subscription("s"));  // still waiting for a later authentication
      }
      EXPECT_EQ(auth_relay.auths.load(), 1);
      co_await client->shutdown();
    }

    // Without a signer the challenge goes unanswered and the refusal stands.
    AuthRelay plain;
    plain.stored = make_event(keys, 1000, "x");
    TestServer server(ex, plain.handler());
    plain.url = server.url();
    auto [client, relay, stream] = one_relay(ex, server.url());
    auto aw16 = co_await relay->connect(2s);
    CO_ASSERT_TRUE(static_cast<bool>(aw16));
    auto aw17 = co_await relay->subscribe(kinds(1), std::string("s"));
    CO_ASSERT_TRUE(static_cast<bool>(aw17));
    auto closed = co_await wait_for(stream, [](auto& n) { return relay_message<pp::RelayClosed>(n) != nullptr; });
    CO_ASSERT_TRUE(closed);
    EXPECT_EQ(relay_message<pp::RelayClosed>(*closed)->message, "auth-required: members only");
    EXPECT_FALSE(relay->has_subscription("s"));
    co_await pause(100ms);
    EXPECT_EQ(plain.auths.load(), 0);
    EXPECT_EQ(plain.reqs.load(), 1);
    co_await client->shutdown();
  });
}

TEST(PoolClient, SecondAuthRequiredClosedEndsTheSubscription) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Accepts AUTH but keeps refusing REQs.
    std::atomic<int> reqs{0};
    TestServer server(ex, [&](std::shared_ptr<ServerConn> c) -> asio::awaitable<void> {
      co_await c->write(pn::relay_auth("c"));
      for (;;) {
        auto msg = co_await next_client_message(*c);
        if (!msg) co_return;
        if (auto* req = std::get_if<pn::ClientReq>(&*msg)) {
          ++reqs;
          co_await c->write(pn::relay_closed(req->subscription_id, "auth-required: still no"));
        } else if (auto* auth = std::get_if<pn::ClientAuth>(&*msg)) {
          co_await c->write(pn::relay_ok(auth->event.id, true, ""));
        }
      }
    });
    pp::ClientConfig cfg;
    cfg.authenticator = std::make_shared<pp::SignerAuthenticator>(pn::Keys::generate());
    auto [client, relay, stream] = one_relay(ex, server.url(), cfg);
    auto aw18 = co_await relay->connect(2s);
    CO_ASSERT_TRUE(static_cast<bool>(aw18));
    auto aw19 = co_await wait_for(stream, [](auto& n) { return std::holds_alternative<pp::Notification::Authenticated>(n.value); });
    CO_ASSERT_TRUE(static_cast<bool>(aw19));
    auto aw20 = co_await relay->subscribe(kinds(1), std::string("s"));
    CO_ASSERT_TRUE(static_cast<bool>(aw20));
    int closed = 0;
    while (closed < 2) {
      auto n = co_await wait_for(stream, [](auto& n) { return relay_message<pp::RelayClosed>(n) != nullptr; });
      CO_ASSERT_TRUE(n);
      ++closed;
    }
    co_await pause(150ms);
    EXPECT_EQ(reqs.load(), 2);
    EXPECT_FALSE(relay->has_subscription("s"));
    co_await client->shutdown();
  });
}

TEST(PoolClient, EveryWaitOnASilentServerEndsInATimeout) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer silent(ex, [](std::shared_ptr<ServerConn> c) -> asio::awaitable<void> {
      while (co_await c->read()) {
      }
    });
    TestServer mute_upgrade(ex, nullptr, nullptr, UpgradeMode::NeverAnswer);
    auto client = pp::Client::create(ex);
    client->add_relay(silent.url());
    client->add_relay(mute_upgrade.url());
    auto relay = *client->relay(silent.url());
    auto aw21 = co_await relay->connect(2s);
    CO_ASSERT_TRUE(static_cast<bool>(aw21));

    auto keys = pn::Keys::generate();
    const auto started = std::chrono::steady_clock::now();
    auto sent = co_await relay->send_event(make_event(keys, 1, "x"), 300ms);
    CO_ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), platform::ErrorKind::Timeout);
    EXPECT_TRUE(has_word(sent.error().display(), "timed out")) << sent.error().display();
    auto fetched = co_await relay->fetch_events(kinds(1), 300ms);
    CO_ASSERT_FALSE(fetched);
    EXPECT_TRUE(has_word(fetched.error().display(), "timed out")) << fetched.error().display();
    auto many = co_await client->send_event_to(urls(silent.url()), make_event(keys, 2, "y"), 300ms);
    CO_ASSERT_TRUE(many);
    EXPECT_TRUE(has_word(many->failed.at(silent.url()), "timed out"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(relay->is_connected());  // silence is not a failure of the session

    auto upgrade = co_await client->try_connect_relay(mute_upgrade.url(), 300ms);
    CO_ASSERT_FALSE(upgrade);
    EXPECT_TRUE(has_word(upgrade.error().display(), "timed out")) << upgrade.error().display();
    EXPECT_FALSE(has_word(upgrade.error().display(), "websocket")) << upgrade.error().display();
    EXPECT_EQ((*client->relay(mute_upgrade.url()))->status(), pp::RelayStatus::Disconnected);
    co_await client->shutdown();
  });
}

TEST(PoolClient, RefusedConnectionsSayWhy) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer refusing(ex, nullptr, nullptr, UpgradeMode::Refuse403);
    std::string closed_port_url;
    {
      tcp::acceptor probe(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      closed_port_url = "ws://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
    }
    auto client = pp::Client::create(ex);
    client->add_relay(refusing.url());
    client->add_relay(closed_port_url);
    auto declined = co_await client->try_connect_relay(refusing.url(), 2s);
    CO_ASSERT_FALSE(declined);
    const auto text = declined.error().display();
    EXPECT_TRUE(has_word(text, "websocket")) << text;
    EXPECT_TRUE(has_word(text, "403")) << text;
    EXPECT_TRUE(lacks_words(text, "connection", "timeout", "refused")) << text;

    auto refused = co_await client->try_connect_relay(closed_port_url, 2s);
    CO_ASSERT_FALSE(refused);
    EXPECT_TRUE(has_word(refused.error().display(), "refused")) << refused.error().display();
    auto relay = *client->relay(closed_port_url);
    EXPECT_EQ(relay->status(), pp::RelayStatus::Disconnected);
    EXPECT_EQ(relay->last_error(), refused.error().display());
    co_await client->shutdown();
  });
}

// What the relay answers to the first REQ of a session.
struct BadReplyCase {
  std::string name;
  std::function<std::string(const std::string&)> reply;
  bool session_survives;
  std::string error_word;
};

TEST(PoolClient, BadRelayMessagesDropTheSessionOrTheEventNotThePool) {
  auto keys = pn::Keys::generate();
  auto forged = make_event(keys, 5, "signed");
  forged.content = "changed after signing";
  const std::vector<BadReplyCase> cases = {
      {"oversized", [](const std::string&) { return pn::relay_notice(std::string(4096, 'x')); }, false, "exceeds the limit"},
      {"not json", [](const std::string&) { return std::string("garbage{"); }, false, "malformed relay message"},
      {"bad envelope", [](const std::string&) { return std::string("[\"EOSE\",42]"); }, false, "malformed relay message"},
      {"forged event", [forged](const std::string& sub) { return pn::relay_event(sub, forged); }, true, ""},
      {"unreadable event", [](const std::string& sub) { return "[\"EVENT\",\"" + sub + "\",{\"kind\":\"x\"}]"; }, true, ""},
  };
  run_async([&cases](asio::any_io_executor ex) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      TestServer server(ex, [&c](std::shared_ptr<ServerConn> conn) -> asio::awaitable<void> {
        for (;;) {
          auto msg = co_await next_client_message(*conn);
          if (!msg) co_return;
          if (auto* req = std::get_if<pn::ClientReq>(&*msg)) {
            co_await conn->write(c.reply(req->subscription_id));
            co_await conn->write(pn::relay_eose(req->subscription_id));
          }
        }
      });
      StubRelay good;
      TestServer healthy(ex, good.handler());
      pp::ClientConfig cfg;
      cfg.options.relay.max_message_size = 1024;
      auto client = pp::Client::create(ex, cfg);
      client->add_relay(server.url());
      client->add_relay(healthy.url());
      co_await client->connect(2s);
      auto relay = *client->relay(server.url());
      CO_ASSERT_TRUE_MSG(relay->is_connected(), c.name);
      auto fetched = co_await relay->fetch_events(kinds(1), 2s);
      if (c.session_survives) {
        CO_ASSERT_TRUE_MSG(fetched, c.name << ": " << fetched.error().display());
        EXPECT_TRUE(fetched->empty()) << c.name;
        EXPECT_TRUE(relay->is_connected()) << c.name;
      } else {
        CO_ASSERT_FALSE_MSG(fetched, c.name);
        EXPECT_TRUE(has_word(fetched.error().display(), c.error_word)) << c.name << ": " << fetched.error().display();
        EXPECT_EQ(relay->status(), pp::RelayStatus::Disconnected) << c.name;
        CO_ASSERT_TRUE_MSG(relay->last_error(), c.name);
        EXPECT_TRUE(has_word(*relay->last_error(), c.error_word)) << c.name << ": " << *relay->last_error();
        // The pool goes on: the relay can reconnect, the other one never noticed.
        auto aw22 = co_await relay->connect(2s);
        EXPECT_TRUE(static_cast<bool>(aw22)) << c.name;
      }
      auto aw23 = co_await (*client->relay(healthy.url()))->fetch_events(kinds(1), 2s);
      EXPECT_TRUE(static_cast<bool>(aw23)) << c.name;
      co_await client->shutdown();
    }
  });
}

TEST(PoolClient, ASlowStreamHoldsBackOnlyItself) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    StubRelay stub;
    auto keys = pn::Keys::generate();
    for (int i = 0; i < 200; ++i) stub.stored.push_back(make_event(keys, 100 + i, "e" + std::to_string(i)));
    TestServer server(ex, stub.handler());
    auto client = pp::Client::create(ex);
    client->add_relay(server.url());
    auto relay = *client->relay(server.url());
    auto aw24 = co_await relay->connect(2s);
    CO_ASSERT_TRUE(static_cast<bool>(aw24));

    pp::StreamLimits small;
    small.max_items = 50;
    auto slow = relay->notifications(small);  // never read until the end
    auto fast = relay->notifications();
    auto aw25 = co_await relay->subscribe(kinds(1), std::string("big"));
    CO_ASSERT_TRUE(static_cast<bool>(aw25));
    int events = 0;
    bool eose = false;
    while (!eose) {
      auto n = co_await fast.next_until(std::chrono::steady_clock::now() + 3s);
      CO_ASSERT_TRUE(n && *n);
      if (std::holds_alternative<pp::Notification::Event>((*n)->value)) ++events;
      if (relay_message<pp::RelayEose>(**n)) eose = true;
    }
    EXPECT_EQ(events, 200);
    // The command path is not held up by the unread stream either.
    auto ok = co_await relay->send_event(make_event(keys, 9999, "after"), 2s);
    CO_ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->accepted);

    int slow_items = 0;
    for (;;) {
      auto n = co_await slow.next();
      if (!n) break;
      ++slow_items;
    }
    EXPECT_LE(slow_items, 50);
    EXPECT_TRUE(slow.overflowed());
    EXPECT_FALSE(fast.overflowed());
    co_await client->shutdown();
  });
}

TEST(PoolClient, RawMessagesAndShutdown) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    StubRelay stub;
    auto keys = pn::Keys::generate();
    stub.stored = events_of(make_event(keys, 10, "x"));
    TestServer server(ex, stub.handler());
    auto client = pp::Client::create(ex);
    client->add_relay(server.url());
    auto relay = *client->relay(server.url());
    auto all = client->notifications();
    auto aw26 = co_await relay->connect(2s);
    CO_ASSERT_TRUE(static_cast<bool>(aw26));
    // A REQ sent raw is tracked, so its events are delivered.
    const pp::ClientMessage req = pp::ReqMessage{"raw", kinds(1)};
    auto aw27 = co_await relay->send_msg(req);
    CO_ASSERT_TRUE(static_cast<bool>(aw27));
    EXPECT_TRUE(relay->has_subscription("raw"));
    auto aw28 = co_await wait_for(all, [](auto& n) { return std::holds_alternative<pp::Notification::Event>(n.value); });
    EXPECT_TRUE(static_cast<bool>(aw28));
    const pp::ClientMessage close = pp::CloseMessage{"raw"};
    auto aw29 = co_await relay->send_msg(close);
    CO_ASSERT_TRUE(static_cast<bool>(aw29));
    EXPECT_FALSE(relay->has_subscription("raw"));

    co_await client->shutdown();
    EXPECT_EQ(relay->status(), pp::RelayStatus::Shutdown);
    bool saw_shutdown = false;
    for (;;) {
      auto n = co_await all.next();
      if (!n) break;
      if (std::holds_alternative<pp::Notification::Shutdown>(n->value)) saw_shutdown = true;
    }
    EXPECT_TRUE(saw_shutdown);
    auto aw30 = co_await relay->connect(1s);
    EXPECT_FALSE(static_cast<bool>(aw30));
    EXPECT_TRUE(client->relays().empty());
  });
}

}  // namespace
}  // namespace pool_test
