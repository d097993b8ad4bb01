// Connecting a relay connection to a scripted relay on loopback: the
// outbound check, relay-information hints, pinning to vetted addresses,
// the connect failures and the connection attempt.
#include <gtest/gtest.h>

#include "platform/pool/pool_fixture.hpp"
#include "platform/pool/test_tls.hpp"
#include "platform/pool/tls_client.hpp"
#include "platform/pool/websocket_transport.hpp"
#include "src/outbound/naughty_list.hpp"
#include "src/sync/connection/relay_connection.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pool_test;
using vesk::sync::ConnectAttemptOutcome;
using vesk::sync::RelayConnection;
namespace asio = boost::asio;
namespace pp = platform::pool;

// Records what each connect was asked for, then connects for real.
struct RecordingTransport final : pp::Transport {
  explicit RecordingTransport(std::shared_ptr<pp::Transport> inner) : inner(std::move(inner)) {}
  bool support_ping() const override { return inner->support_ping(); }
  asio::awaitable<platform::Result<std::unique_ptr<pp::WsConnection>>> connect(
      asio::any_io_executor ex, const pp::WsUrl& url, const pp::ConnectOptions& options) override {
    {
      // The lock has its own block so that it is released before the co_await below. Held across
      // that suspension, it would block other callers and might be unlocked on a different thread
      // from the one that took it, which std::mutex does not allow.
      std::lock_guard lk(mu);
      hosts.push_back(url.host);
      addresses.push_back(options.addresses);
    }
    // The result is passed through unchanged. Since the entries are pushed before this point, they
    // count attempts, and a connect that fails here is recorded too.
    co_return co_await inner->connect(ex, url, options);
  }
  std::shared_ptr<pp::Transport> inner;
  std::mutex mu;
  // One entry per connect call, in call order. It is pushed under the same lock as its partner in
  // addresses, so the same index in both vectors describes the same attempt.
  std::vector<std::string> hosts;                          // guarded by mu
  std::vector<std::vector<asio::ip::address>> addresses;  // guarded by mu
};

// A session whose CLOSE for one subscription id cannot be written.
struct CloseFailingTransport final : pp::Transport {
  // Wraps one real session and forwards everything but the matching CLOSE, so the code under test
  // talks to a live relay on which a single kind of write fails.
  struct Conn final : pp::WsConnection {
    Conn(std::unique_ptr<pp::WsConnection> inner, std::string refused) : inner(std::move(inner)), refused(std::move(refused)) {}
    asio::any_io_executor executor() override { return inner->executor(); }
    asio::awaitable<platform::Result<void>> send(pp::WsMessage msg) override {
      // Compares the start of the raw frame, so it depends on the frame being written without
      // spaces. With refused set to c it looks for ["CLOSE","c" and the closing quote keeps a
      // longer id such as cd from matching. A refused frame never reaches the inner session, so
      // the relay does not see it.
      if (msg.data.starts_with("[\"CLOSE\",\"" + refused + "\""))
        co_return platform::fail("relay session failed: broken pipe", platform::ErrorKind::Io);
      co_return co_await inner->send(std::move(msg));
    }
    asio::awaitable<platform::Result<std::optional<pp::WsMessage>>> receive() override { return inner->receive(); }
    std::optional<pp::CloseFrame> closed_by_peer() const override { return inner->closed_by_peer(); }
    void abort() override { inner->abort(); }
    std::unique_ptr<pp::WsConnection> inner;
    std::string refused;
  };
  CloseFailingTransport(std::shared_ptr<pp::Transport> inner, std::string refused)
      : inner(std::move(inner)), refused(std::move(refused)) {}
  bool support_ping() const override { return inner->support_ping(); }
  asio::awaitable<platform::Result<std::unique_ptr<pp::WsConnection>>> connect(
      asio::any_io_executor ex, const pp::WsUrl& url, const pp::ConnectOptions& options) override {
    auto c = co_await inner->connect(ex, url, options);
    // A failed connect keeps its own error; only an established session gets the wrapper.
    if (!c) co_return platform::fail(std::move(c).error());
    // refused is copied rather than moved, because the transport may be asked to connect again and
    // the next session needs the same id.
    co_return std::unique_ptr<pp::WsConnection>(std::make_unique<Conn>(std::move(*c), refused));
  }
  std::shared_ptr<pp::Transport> inner;
  std::string refused;
};

// Gives the same 200 answer to every request, whatever its target, so the preflight and the fetch
// after connecting see the same document. The body is captured by value and lives as long as the
// handler.
HttpHandler document(std::string body) {
  return [body](const HttpSeen&) { return HttpAnswer{200, body, {}, {}}; };
}

// The defaults let a test reach a server on loopback: the policy is not enforced and non-global
// addresses are allowed. Tests of the outbound check flip both. A null tls makes make() create a
// default context.
struct ConnSetup {
  bool enforce = false;
  bool allow_non_global = true;
  vesk::sync::TargetResolver resolve;
  std::shared_ptr<pp::TlsClientContext> tls;
};

// Limits short enough to be waited out in a test. A document held back for 2000ms runs into the
// 500ms fetch limit, and a resolver that takes 5000ms runs into the 200ms preflight limit. The
// other timings keep their defaults.
vesk::sync::RelayConnectionTimings short_timings() {
  vesk::sync::RelayConnectionTimings t;
  t.nip11_fetch_timeout = 500ms;
  t.preflight_resolve_timeout = 200ms;
  return t;
}

// Keeps the recording transport beside the connection that uses it, so that a test can read
// afterwards what the connection asked for.
struct Made {
  RelayConnection conn;
  std::shared_ptr<RecordingTransport> transport;
};

Made make(asio::any_io_executor ex, std::string url, ConnSetup setup = {}) {
  vesk::sync::RelayConnectionEnv env;
  // The same context goes into the env and under the WebSocket transport. With two separate ones,
  // a CA added by a test might count for the session but not for the document fetch, or the other
  // way round.
  env.tls = setup.tls ? setup.tls : pp::TlsClientContext::create_default();
  // Held under its concrete type, because the tests read the recorded vectors, which the Transport
  // interface does not offer.
  auto transport = std::make_shared<RecordingTransport>(pp::WebSocketTransport::create_with(env.tls));
  env.transport = transport;
  env.resolve = setup.resolve;
  env.timings = short_timings();
  return Made{RelayConnection::new_with_database(ex, std::move(url), nullptr, std::nullopt, setup.enforce,
                                                 setup.allow_non_global, env),
              transport};
}

// Null for every outcome but Connected, so check it before reading the hints. The pointer reaches
// into the outcome passed in, which must stay alive while it is used; that is why the tests store
// the outcome in a local first.
const ConnectAttemptOutcome::Connected* connected(const ConnectAttemptOutcome& o) {
  return std::get_if<ConnectAttemptOutcome::Connected>(&o.value);
}
// Empty for every outcome but Failed. When a test expected a connection and prints an empty text
// here, the attempt did not fail but ended in another way, such as PrivateService.
std::string failure(const ConnectAttemptOutcome& o) {
  auto* f = std::get_if<ConnectAttemptOutcome::Failed>(&o.value);
  return f ? f->error : "";
}

TEST(RelayConnectionConnect, AttemptConnectsAndReportsTheHintsOfTheSecondFetch) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Declared before the connection is made, so that the connect line is already captured.
    vesk::testing::LogCapture logs;
    StubRelay stub;
    // The nullptr stands where the TLS test passes its server context; this server speaks without
    // TLS.
    TestServer server(ex, stub.handler(), nullptr, UpgradeMode::Accept,
                      document(R"({"limitation":{"max_subscriptions":7,"max_filters":3}})"));
    auto [conn, transport] = make(ex, server.url() + "/relay?x=1");
    auto outcome = co_await conn.attempt_connection(0, false);  // a base backoff of 0 still connects
    auto* ok = connected(outcome);
    CO_ASSERT_TRUE_MSG(ok, failure(outcome));
    EXPECT_EQ(ok->hints.max_subscriptions, 7u);
    EXPECT_EQ(ok->hints.max_filters, 3u);
    EXPECT_TRUE(co_await conn.is_connected());
    auto seen = server.http_requests();
    CO_ASSERT_EQ(seen.size(), 2u);  // preflight and after connecting
    // The document is asked for at the relay's own path and query, not at the root of the host.
    EXPECT_EQ(seen[0].target, "/relay?x=1");
    EXPECT_EQ(seen[0].accept, "application/nostr+json");
    EXPECT_EQ(logs.count("Connected to relay url=" + server.url() + "/relay?x=1"), 1u);

    // A second connect replaces the client's entry with a fresh session.
    auto again = co_await conn.connect(2);
    CO_ASSERT_TRUE_MSG(again, again.error().display());
    // One entry but two upgrades: the relay saw a second session, while the client did not keep
    // the first entry beside the new one.
    EXPECT_EQ(conn.client()->relays().size(), 1u);
    EXPECT_EQ(server.upgrades(), 2);
    co_await conn.disconnect();
    EXPECT_FALSE(co_await conn.is_connected());
    EXPECT_TRUE(logs.has_message("Disconnected from relay"));
    // Awaited here while the server and the stub still exist; both are locals of this coroutine
    // and go away when it ends.
    co_await conn.client()->shutdown();
  });
}

// A relay advertising QUORL-08 is not connected outside private mode; in
// private mode only the post-connect document is fetched.
TEST(RelayConnectionConnect, PrivateServiceRelaysAndPrivateMode) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    StubRelay stub;
    TestServer server(ex, stub.handler(), nullptr, UpgradeMode::Accept,
                      document(R"({"supported_quorls":["QUORL-01","QUORL-08"]})"));
    auto [conn, transport] = make(ex, server.url());
    auto outcome = co_await conn.attempt_connection(2, false);
    EXPECT_TRUE(std::holds_alternative<ConnectAttemptOutcome::PrivateService>(outcome.value));
    // The attempt stops after the preflight: one document request was made, and no upgrade
    // followed.
    EXPECT_EQ(server.upgrades(), 0);
    EXPECT_EQ(server.http_requests().size(), 1u);

    // The second argument turns private mode on. The request count goes from one to two, so this
    // attempt fetched once instead of twice. The marker is still reported in the hints, but it no
    // longer stops the connection.
    auto in_private = co_await conn.attempt_connection(2, true);
    auto* ok = connected(in_private);
    CO_ASSERT_TRUE_MSG(ok, failure(in_private));
    EXPECT_TRUE(ok->hints.private_service);
    EXPECT_EQ(server.http_requests().size(), 2u);
    co_await conn.client()->shutdown();
  });
}

// Every failure of the document fetch gives default hints and its DEBUG
// line; redirects are not followed.
TEST(RelayConnectionConnect, InformationFetchFailuresYieldDefaultHints) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    StubRelay stub;
    // The path selects the failure, and any path not listed gets a good document with max_filters
    // 2. The 302 points to such a path, so a client that followed it would return 2 instead of the
    // default hints.
    auto answers = [](const HttpSeen& seen) {
      if (seen.target == "/missing") return HttpAnswer{404, "no", {}, {}};
      if (seen.target == "/moved") return HttpAnswer{302, "", {{"Location", "/ok"}}, {}};
      // 65 * 1024 spaces and the two braces make 66562 bytes, just above the limit of 65536.
      // Leading spaces are valid in JSON, so it is the size and not the content that makes this
      // document fail.
      if (seen.target == "/huge") return HttpAnswer{200, std::string(65 * 1024, ' ') + "{}", {}, {}};
      // The document itself is good but comes after 2000ms, past the 500ms of short_timings(), so
      // its max_filters must not show up in the hints.
      if (seen.target == "/slow") return HttpAnswer{200, R"({"limitation":{"max_filters":2}})", {}, 2000ms};
      if (seen.target == "/list") return HttpAnswer{200, R"(["not","a","document"])", {}, {}};
      return HttpAnswer{200, R"({"limitation":{"max_filters":2}})", {}, {}};
    };
    TestServer server(ex, stub.handler(), nullptr, UpgradeMode::Accept, answers);
    struct Case {
      std::string path;
      // Empty where the test makes no claim about the log, as for /list, which arrives in full but
      // is an array and not an object.
      std::string line;
    };
    const std::vector<Case> cases = {
        {"/missing", "NIP-11 fetch returned a non-success status relay=" + server.url() + "/missing status=404"},
        {"/moved", "NIP-11 fetch returned a non-success status relay=" + server.url() + "/moved status=302"},
        {"/huge", "NIP-11 fetch failed relay=" + server.url() + "/huge error=response body exceeds the limit of 65536 bytes"},
        {"/slow", "NIP-11 fetch timed out relay=" + server.url() + "/slow"},
        {"/list", ""},
    };
    for (const auto& c : cases) {
      // A new capture for each case, so that the expected count of one covers the lines of this
      // fetch alone.
      vesk::testing::LogCapture logs;
      auto [conn, transport] = make(ex, server.url() + c.path);
      auto hints = co_await conn.fetch_limit_hints();
      EXPECT_EQ(hints, vesk::sync::RelayLimitHints{}) << c.path;
      if (!c.line.empty()) {
        EXPECT_EQ(logs.count(c.line), 1u) << c.path << "\n" << ::testing::PrintToString(logs.lines());
      }
    }
    // The counterpart to the failures: the same server and the same limits do deliver hints when
    // the document is good, so the defaults above come from the failures themselves.
    auto [good, t] = make(ex, server.url() + "/ok");
    EXPECT_EQ((co_await good.fetch_limit_hints()).max_filters, 2u);
    auto seen = server.http_requests();
    // The one request is the direct fetch just above. Had the redirect from /moved been followed,
    // there would be two.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const HttpSeen& s) { return s.target == "/ok"; }), 1);
  });
}

// With the outbound policy enforced the refusal comes from connect, with
// its WARN line; the preflight fetches nothing.
TEST(RelayConnectionConnect, EnforcedPolicyRefusesLoopbackBeforeAnyTraffic) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    vesk::testing::LogCapture logs;
    StubRelay stub;
    TestServer server(ex, stub.handler(), nullptr, UpgradeMode::Accept, document("{}"));
    ConnSetup setup;
    setup.enforce = true;
    setup.allow_non_global = false;
    auto [conn, transport] = make(ex, server.url(), setup);
    auto outcome = co_await conn.attempt_connection(2, false);
    EXPECT_EQ(failure(outcome), "Outbound target policy rejected relay " + server.url() +
                                    ": IP address 127.0.0.1 is not globally reachable");
    // Looks at accepted connections rather than at requests, so a connection that was opened and
    // then dropped without a request would fail the test as well.
    EXPECT_EQ(server.accepted(), 0);
    EXPECT_EQ(logs.count("Rejecting event-directed relay target url=" + server.url() +
                         " reason=IP address 127.0.0.1 is not globally reachable"),
              1u);
    // The refusal leaves no entry behind in the client.
    EXPECT_TRUE(conn.client()->relays().empty());
  });
}

// The addresses the outbound check approved are the only ones used: the
// URL names "localhost", the check answers 127.0.0.2, and only a relay
// there answers; looking "localhost" up again would reach 127.0.0.1.
TEST(RelayConnectionConnect, ConnectionAndBothFetchesUseTheVettedAddresses) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    StubRelay stub;
    TestServer server(ex, stub.handler(), nullptr, UpgradeMode::Accept,
                      document(R"({"limitation":{"max_subscriptions":9}})"), "127.0.0.2");
    // Built by hand so that the name in the URL and the address the server listens on differ.
    const std::string url = "ws://localhost:" + std::to_string(server.port());
    ConnSetup setup;
    setup.enforce = true;
    setup.allow_non_global = false;
    // Shared by pointer, so that the copy of the resolver held by the connection and the test
    // itself count in the same place.
    auto resolved = std::make_shared<std::atomic<int>>(0);
    setup.resolve = [resolved](std::string asked) -> asio::awaitable<vesk::outbound::Vetted<vesk::outbound::ResolvedTarget>> {
      resolved->fetch_add(1);
      vesk::outbound::ResolvedTarget t;
      t.host = "localhost";
      t.port = static_cast<std::uint16_t>(std::stoi(asked.substr(asked.rfind(':') + 1)));
      t.addresses.push_back(asio::ip::make_address("127.0.0.2"));
      co_return t;
    };
    auto [conn, transport] = make(ex, url, setup);
    auto outcome = co_await conn.attempt_connection(2, false);
    auto* ok = connected(outcome);
    CO_ASSERT_TRUE_MSG(ok, failure(outcome));
    EXPECT_EQ(ok->hints.max_subscriptions, 9u);
    EXPECT_EQ(resolved->load(), 2);  // preflight and connect
    EXPECT_EQ(server.http_requests().size(), 2u);
    {
      // connect writes these vectors under the same mutex. The block ends before the co_await
      // below, so the lock is not held across a suspension.
      std::lock_guard lk(transport->mu);
      CO_ASSERT_EQ(transport->addresses.size(), 1u);
      // The name from the URL stays the host, while the address list holds exactly what the
      // resolver returned. One entry means one connect; the two document fetches do not go through
      // this transport.
      EXPECT_EQ(transport->hosts[0], "localhost");
      CO_ASSERT_EQ(transport->addresses[0].size(), 1u);
      EXPECT_EQ(transport->addresses[0][0].to_string(), "127.0.0.2");
    }
    co_await conn.client()->shutdown();
  });
}

// A resolver that never answers: the preflight gives up and fetches
// nothing, connect fails within its own limit, and the text is a transient
// failure for the naughty list.
TEST(RelayConnectionConnect, NameResolutionIsBounded) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ConnSetup setup;
    setup.enforce = true;
    setup.allow_non_global = false;
    setup.resolve = [](std::string) -> asio::awaitable<vesk::outbound::Vetted<vesk::outbound::ResolvedTarget>> {
      // 5000ms is longer than both limits, the 200ms of the preflight and the one second given to
      // connect. The error after it has a text of its own, so a caller that waited for it would
      // fail the comparison below.
      co_await pause(5000ms);
      co_return std::unexpected(std::string("DNS resolution failed: too late"));
    };
    auto [conn, transport] = make(ex, "wss://relay.example", setup);
    const auto t0 = std::chrono::steady_clock::now();
    auto hints = co_await conn.preflight_limit_hints();
    EXPECT_EQ(hints, vesk::sync::RelayLimitHints{});
    // The preflight should end after about 200ms; the rest is slack for a slow machine, still far
    // below the resolver's 5000ms.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
    auto r = co_await conn.connect(1);
    CO_ASSERT_FALSE(r);
    const auto text = r.error().display();
    EXPECT_EQ(text, "Outbound target policy rejected relay wss://relay.example: host name resolution timed out after 1.000s");
    // Counted from the same start: about 200ms for the preflight and 1000ms for connect make
    // 1200ms, with room up to 2500ms.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    EXPECT_FALSE(vesk::sync::classify_naughty_error(text).has_value());
  });
}

// Two ways in which a reachable server still gives no session: it answers the upgrade with a
// refusal, or it says nothing. The second can only be ended by the time limit of the connect
// itself.
TEST(RelayConnectionConnect, RelaysThatRefuseOrNeverAnswerTheUpgradeFailTheConnect) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    StubRelay stub;
    TestServer refusing(ex, stub.handler(), nullptr, UpgradeMode::Refuse403);
    auto [a, ta] = make(ex, refusing.url());
    auto r = co_await a.connect(2);
    CO_ASSERT_FALSE(r);
    // Only the beginning is fixed; what follows the colon is the reason given by the layer below.
    EXPECT_TRUE(r.error().display().starts_with("Failed to connect to relay " + refusing.url() + ": ")) << r.error().display();
    EXPECT_FALSE(co_await a.is_connected());

    TestServer silent(ex, stub.handler(), nullptr, UpgradeMode::NeverAnswer);
    auto [b, tb] = make(ex, silent.url());
    const auto t0 = std::chrono::steady_clock::now();
    // The argument is the limit in seconds, so the failure has to come after about 1000ms and is
    // checked against 2000ms.
    auto s = co_await b.connect(1);
    CO_ASSERT_FALSE(s);
    EXPECT_TRUE(has_word(s.error().display(), "timed out")) << s.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
    silent.stop();
  });
}

// The ids whose CLOSE went out are released; the one that failed keeps
// its slot (it may still be open at the relay) and is named in the error.
// The failing one is the last: a failed send ends the pool's session, after
// which no later CLOSE could go out either.
TEST(RelayConnectionConnect, CloseLiveSubscriptionsKeepsWhatCouldNotBeClosed) {
  // Outlives the runtime: the session the failed CLOSE broke is still being
  // served when the test's coroutine ends.
  StubRelay stub;
  run_async([&stub](asio::any_io_executor ex) -> asio::awaitable<void> {
    vesk::testing::LogCapture logs;
    TestServer server(ex, stub.handler(), nullptr, UpgradeMode::Accept, document("{}"));
    // Put together by hand because make() would install the recording transport instead of the one
    // that refuses the CLOSE for c.
    vesk::sync::RelayConnectionEnv env;
    env.tls = pp::TlsClientContext::create_default();
    env.transport = std::make_shared<CloseFailingTransport>(pp::WebSocketTransport::create_with(env.tls), "c");
    env.timings = short_timings();
    auto conn = RelayConnection::new_with_database(ex, server.url(), nullptr, std::nullopt, false, true, env);
    CO_ASSERT_TRUE(co_await conn.connect(2));
    // An advertised maximum of 5 leaves 3 usable slots, exactly one for each of a, b and c.
    conn.reset_subscription_budget(5);
    std::vector<std::string> ids;
    for (char letter : std::string("abc")) {
      const std::string id(1, letter);
      // The slot is taken before the subscription is requested, so the budget is never exceeded at
      // the relay. The permit is filed under the id only once the subscription stands.
      auto slot = conn.try_acquire_subscription_slot();
      CO_ASSERT_TRUE(slot);
      auto sub = co_await conn.client()->subscribe_to(urls(server.url()), kinds(1), id);
      CO_ASSERT_TRUE(sub);
      // Moves the permit into the connection, which owns the slot from here on; the local must not
      // be used as a permit again.
      conn.hold_live_req_permit(id, vesk::sync::HeldLiveSubscription{kinds(1), std::move(*slot)});
      ids.push_back(id);
    }
    // All three ids go in together, to show that the failure of c neither undoes nor hides the
    // release of a and b.
    auto closed = co_await conn.close_live_subscriptions(ids);
    CO_ASSERT_FALSE(closed);
    // The number and the list cover the failed id alone, and the text from the transport follows
    // the id unchanged.
    EXPECT_EQ(closed.error().display(),
              "Failed to close 1 live subscriptions on " + server.url() + ": c: relay session failed: broken pipe");
    EXPECT_FALSE(conn.holds_subscription_permit("a"));
    EXPECT_FALSE(conn.holds_subscription_permit("b"));
    EXPECT_TRUE(conn.holds_subscription_permit("c"));
    EXPECT_EQ(logs.count("Failed to close caller-owned live subscription relay=" + server.url() + " sub_id=c"), 1u);

    // The forced variant frees every slot whatever the relay answers.
    co_await conn.close_and_release_live_req_permits(std::vector<std::string>(1, "c"));
    EXPECT_FALSE(conn.holds_subscription_permit("c"));
    // The filters are stored with the permit and leave with it, so no group remains once all three
    // ids are gone.
    EXPECT_EQ(conn.live_filter_groups().size(), 0u);
    co_await conn.client()->shutdown();
  });
}

// wss:// relays: the connection and the https:// document share the TLS
// setup, here trusting the test CA.
TEST(RelayConnectionConnect, SecureRelaysUseOneTlsSetupForBoth) {
  auto pki = make_test_pki();
  // ASSERT_TRUE leaves the function with a plain return, which a coroutine body does not allow.
  // The check therefore stands before run_async, and the CO_ASSERT macros are used inside.
  ASSERT_TRUE(pki.server);
  run_async([&pki](asio::any_io_executor ex) -> asio::awaitable<void> {
    StubRelay stub;
    TestServer server(ex, stub.handler(), pki.server, UpgradeMode::Accept,
                      document(R"({"limitation":{"max_subscriptions":11}})"));
    pp::TlsClientOptions trusting;
    trusting.extra_ca_pem.push_back(pki.ca_pem);
    ConnSetup setup;
    setup.tls = *pp::TlsClientContext::create(trusting);
    auto [conn, transport] = make(ex, server.url(), setup);
    auto outcome = co_await conn.attempt_connection(3, false);
    auto* ok = connected(outcome);
    CO_ASSERT_TRUE_MSG(ok, failure(outcome));
    // A value of 11 shows that the https fetch accepted the test CA as well. Had only the session
    // trusted it, the fetch would have failed and left the default hints.
    EXPECT_EQ(ok->hints.max_subscriptions, 11u);
    co_await conn.client()->shutdown();
  });
}

}  // namespace
