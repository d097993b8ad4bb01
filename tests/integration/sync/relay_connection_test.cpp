// A relay connection against our own server on loopback: the connection
// attempt reads the server's information document, the slot ledger holds
// the server's advertised maximum minus the reserve, and a private-mode
// server is recognised before anything connects.
#include <gtest/gtest.h>

#include "platform/nostr/nip19.hpp"
#include "platform/pool/pool_fixture.hpp"
#include "src/sync/connection/relay_connection.hpp"
#include "support/log_capture.hpp"
#include "support/server_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using pool_test::run_async;
using vesk::sync::ConnectAttemptOutcome;
using vesk::sync::RelayConnection;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;
namespace asio = boost::asio;
namespace pn = platform::nostr;

ServerOptions options_with(std::map<std::string, std::string> env) {
  ServerOptions o;
  o.env = {{"VESK_TEST", "1"},
           {"VESK_DATABASE_BACKEND", "memory"},
           {"VESK_SYNC_ALLOW_NON_GLOBAL_TARGETS", "true"}};
  for (auto& [k, v] : env) o.env[k] = v;
  return o;
}

std::string relay_url(const ServerProcess& server) { return "ws://127.0.0.1:" + std::to_string(server.port()); }

TEST(RelayConnectionAgainstOurServer, SessionBudgetFollowsTheAdvertisedMaximum) {
  ServerProcess server;
  ASSERT_TRUE(server.start(options_with({{"VESK_RELAY_MAX_SUBSCRIPTIONS", "5"}}))) << server.output();
  run_async([&server](asio::any_io_executor ex) -> asio::awaitable<void> {
    vesk::testing::LogCapture logs;
    const std::string url = relay_url(server);
    auto conn = RelayConnection::new_with_database(ex, url, nullptr, pn::Keys::generate(), true, true);
    auto outcome = co_await conn.attempt_connection(5, false);
    auto* ok = std::get_if<ConnectAttemptOutcome::Connected>(&outcome.value);
    CO_ASSERT_TRUE(ok);
    EXPECT_EQ(ok->hints.max_subscriptions, 5u);
    EXPECT_FALSE(ok->hints.private_service);
    CO_ASSERT_TRUE(co_await conn.is_connected());

    conn.reset_subscription_budget(ok->hints.max_subscriptions);
    EXPECT_EQ(conn.usable_slots(), 3u);
    EXPECT_EQ(logs.count("Configured per-connection subscription budget ledger relay=" + url +
                         " subscription_budget=5 usable_slots=3 advertised=true"),
              1u);

    // Three live subscriptions fill the session; the fourth is refused.
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
      auto slot = conn.try_acquire_subscription_slot();
      CO_ASSERT_TRUE(slot);
      auto filters = pool_test::kinds(30617 + i);
      auto sub = co_await conn.client()->subscribe_to(pool_test::urls(url), filters);
      CO_ASSERT_TRUE(sub && sub->success.contains(url));
      ids.push_back(sub->subscription_id);
      conn.hold_live_req_permit(sub->subscription_id, vesk::sync::HeldLiveSubscription{filters, std::move(*slot)});
    }
    auto fourth = conn.try_acquire_subscription_slot();
    CO_ASSERT_FALSE(fourth);
    EXPECT_EQ(fourth.error().display(), "Live subscription budget exhausted for " + url);
    EXPECT_EQ(conn.live_filter_groups().size(), 3u);

    auto closed = co_await conn.close_live_subscriptions(std::vector<std::string>(ids.begin(), ids.begin() + 2));
    CO_ASSERT_TRUE_MSG(closed, closed.error().display());
    EXPECT_EQ(conn.live_filter_groups().size(), 1u);
    EXPECT_TRUE(conn.holds_subscription_permit(ids[2]));
    EXPECT_TRUE(conn.try_acquire_subscription_slot());

    // A waiter gets the slot a disconnect frees; its permit holds until the
    // next session's reset, and a waiter still queued then is retired.
    auto results = std::make_shared<std::vector<std::string>>();
    auto granted = std::make_shared<std::optional<vesk::sync::SessionPermit>>();
    std::vector<vesk::sync::SessionPermit> held;
    for (int i = 0; i < 2; ++i) {
      auto p = conn.try_acquire_subscription_slot();
      CO_ASSERT_TRUE(p);
      held.push_back(std::move(*p));
    }
    auto wait_once = [conn, results, granted]() -> asio::awaitable<void> {
      auto r = co_await conn.acquire_subscription_slots(1);
      results->push_back(r ? std::string("granted") : r.error().display());
      if (r) *granted = std::move(*r);
    };
    asio::co_spawn(ex, wait_once, asio::detached);
    co_await pool_test::pause(50ms);
    EXPECT_TRUE(results->empty());
    co_await conn.disconnect();
    EXPECT_FALSE(co_await conn.is_connected());
    EXPECT_FALSE(conn.holds_subscription_permit(ids[2]));
    co_await pool_test::pause(50ms);
    CO_ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ((*results)[0], "granted");
    CO_ASSERT_TRUE(granted->has_value());
    EXPECT_TRUE(conn.ensure_current_session(**granted));

    asio::co_spawn(ex, wait_once, asio::detached);  // nothing free: queued
    co_await pool_test::pause(50ms);
    auto again = co_await conn.attempt_connection(5, false);
    CO_ASSERT_TRUE(std::holds_alternative<ConnectAttemptOutcome::Connected>(again.value));
    conn.reset_subscription_budget(5);
    co_await pool_test::pause(50ms);
    CO_ASSERT_EQ(results->size(), 2u);
    EXPECT_EQ((*results)[1], "Subscription session retired for " + url);
    EXPECT_FALSE(conn.ensure_current_session(**granted));
    EXPECT_EQ(conn.current_subscription_generation(), 2u);
    co_await conn.disconnect();
    co_await conn.client()->shutdown();
  });
  EXPECT_EQ(server.stop(), 0) << server.output();
}

TEST(RelayConnectionAgainstOurServer, PrivateModeServerIsAPrivateService) {
  ServerProcess server;
  const auto member = pn::Keys::generate();
  ASSERT_TRUE(server.start(options_with({{"VESK_PRIVATE_MODE", "true"},
                                         {"VESK_PRIVATE_MEMBERS", pn::encode_npub(member.public_key())}})))
      << server.output();
  run_async([&server, &member](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto conn = RelayConnection::new_with_database(ex, relay_url(server), nullptr, member, true, true);
    auto outcome = co_await conn.attempt_connection(5, false);
    EXPECT_TRUE(std::holds_alternative<ConnectAttemptOutcome::PrivateService>(outcome.value));
    EXPECT_TRUE(conn.client()->relays().empty());

    // A server in private mode itself skips the preflight and connects.
    auto in_private = co_await conn.attempt_connection(5, true);
    auto* ok = std::get_if<ConnectAttemptOutcome::Connected>(&in_private.value);
    CO_ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->hints.private_service);
    co_await conn.client()->shutdown();
  });
  EXPECT_EQ(server.stop(), 0) << server.output();
}

}  // namespace
