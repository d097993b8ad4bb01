// The local request watchdog against a relay that never ends a transient
// request: retirement with its log line, health report, metric and
// notice; and the cases where it must leave things alone (released in
// time, a later session, a CLOSE that cannot be sent). One runtime thread,
// so watchdogs fire in registration order and a later one finishing shows
// an earlier one is done.
#include <gtest/gtest.h>

#include "platform/async/channel.hpp"
#include "src/metrics/registry.hpp"
#include "src/metrics/text_format.hpp"
#include "support/log_capture.hpp"
#include "tests/src/sync/connection_rig.hpp"

namespace {

using namespace connection_rig;
using scripted_relay::ScriptedRelay;
using vesk::sync::LoopSender;
using vesk::sync::SubscriptionClosedNotification;
using vesk::sync::TransientRequestClass;

vesk::sync::RelayConnectionTimings watchdog_timings() {
  auto t = quick();
  t.transient_req_watchdog_timeout = 300ms;
  // The pool's own limit stays out of the way of the watchdog.
  t.transient_req_auto_close_timeout = 600'000ms;
  return t;
}

std::uint64_t watchdog_count(std::string_view klass, std::string_view outcome) {
  const auto text = vesk::metrics::encode_text(vesk::metrics::registry().gather());
  const std::string series = "vesk_sync_transient_req_watchdog_total{class=\"" + std::string(klass) +
                             "\",outcome=\"" + std::string(outcome) + "\"} ";
  const auto at = text.find(series);
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + series.size()));
}

std::vector<std::string> retirements(const vesk::testing::LogCapture& logs) {
  return logs.matching("WARN Transient REQ watchdog retired timed-out request");
}

TEST(TransientWatchdog, RetiresWhatASilentRelayNeverEnds) {
  run(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        vesk::testing::LogCapture logs;
        auto relay = ScriptedRelay::create(scripted_relay::stay_silent);
        auto conn = on(ex, relay, watchdog_timings());
        CO_ASSERT_TRUE(co_await conn.connect(2));
        conn.reset_subscription_budget(5);  // 3 usable
        auto [tx, rx] = platform::async::bounded_channel<SubscriptionClosedNotification>(4);
        conn.set_timeout_sender(LoopSender<SubscriptionClosedNotification>(tx, std::make_shared<platform::async::Notify>()));
        const std::string url = conn.relay_url();
        const auto closed_before = watchdog_count("pagination_verification", "closed");

        // Released in time: its watchdog, the first to fire, finds nothing.
        auto early = co_await conn.subscribe_filters_with_id("early", kinds(1), TransientRequestClass::HistoricPage);
        CO_ASSERT_TRUE(early);
        conn.release_transient_req_permit("early");
        auto busy = co_await conn.subscribe_filters_with_id("busy", kinds(2), TransientRequestClass::PaginationVerification);
        CO_ASSERT_TRUE(busy);
        for (int i = 0; i < 3; ++i) conn.record_transient_req_event("busy");
        conn.record_transient_req_event("not-registered");
        auto quiet = co_await conn.subscribe_filters_with_id("quiet", kinds(3), TransientRequestClass::NegentropyHydration);
        CO_ASSERT_TRUE(quiet);
        const auto generation = conn.current_subscription_generation();
        auto last = conn.try_acquire_subscription_slot();  // the third of 3 usable
        CO_ASSERT_TRUE(last);
        EXPECT_FALSE(conn.try_acquire_subscription_slot());

        std::vector<SubscriptionClosedNotification> notices;
        for (int i = 0; i < 2; ++i) {
          auto n = co_await rx.recv_for(10s);
          CO_ASSERT_TRUE_MSG(n, "no timeout notification");
          notices.push_back(std::move(*n));
        }
        CO_ASSERT_EQ(notices[0].subscription_id, "busy");
        EXPECT_EQ(notices[1].subscription_id, "quiet");
        for (const auto& n : notices) {
          EXPECT_EQ(n.relay_url, url);
          EXPECT_EQ(n.message, "local request timeout");
          EXPECT_EQ(n.generation, generation);
          EXPECT_TRUE(n.request_timeout);
        }

        // Both closed at the relay and their slots back; "early" never closed.
        CO_ASSERT_TRUE(co_await eventually([&] { return relay->closes().size() == 2; }));
        EXPECT_EQ(relay->closes(), (std::vector<std::string>{"busy", "quiet"}));
        EXPECT_FALSE(conn.holds_subscription_permit("busy"));
        EXPECT_FALSE(conn.holds_subscription_permit("quiet"));
        auto freed_a = conn.try_acquire_subscription_slot();
        auto freed_b = conn.try_acquire_subscription_slot();
        EXPECT_TRUE(freed_a && freed_b);
        const auto lines = retirements(logs);
        CO_ASSERT_EQ(lines.size(), 2u);
        // Open for the watchdog's 300 ms: whole seconds, 0 unless the
        // machine is very slow; only "busy" had an event, so only it is idle.
        const std::string head = "WARN Transient REQ watchdog retired timed-out request relay=" + url;
        EXPECT_TRUE(lines[0].starts_with(head + " sub_id=busy request_class=pagination_verification"
                                                " sdk_subscription_active=true delivered_events=3 open_seconds="))
            << lines[0];
        EXPECT_NE(lines[0].find(" idle_seconds="), std::string::npos) << lines[0];
        EXPECT_TRUE(lines[1].starts_with(head + " sub_id=quiet request_class=negentropy_hydration"
                                                " sdk_subscription_active=true delivered_events=0 open_seconds="))
            << lines[1];
        EXPECT_EQ(lines[1].find("idle_seconds"), std::string::npos) << lines[1];
        EXPECT_EQ(watchdog_count("pagination_verification", "closed"), closed_before + 1);
        EXPECT_TRUE(conn.health_tracker()->is_subscription_paused(url));
        EXPECT_EQ(logs.count("Incomplete request; pausing new subscriptions relay=" + url), 1u);
        co_await conn.client()->shutdown();
      },
      1);
}

TEST(TransientWatchdog, LeavesLaterSessionsAndUnclosableRequestsAlone) {
  run(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        vesk::testing::LogCapture logs;
        auto relay = ScriptedRelay::create(scripted_relay::stay_silent);
        auto conn = on(ex, relay, watchdog_timings());
        CO_ASSERT_TRUE(co_await conn.connect(2));
        conn.reset_subscription_budget(5);
        auto [tx, rx] = platform::async::bounded_channel<SubscriptionClosedNotification>(4);
        conn.set_timeout_sender(LoopSender<SubscriptionClosedNotification>(tx, std::make_shared<platform::async::Notify>()));
        const std::string url = conn.relay_url();

        // Registered, then a new session that registers the same id again:
        // only the new registration's own watchdog retires it.
        auto old = co_await conn.subscribe_filters_with_id("page", kinds(1), TransientRequestClass::HistoricPage);
        CO_ASSERT_TRUE(old);
        co_await pause(100ms);
        conn.reset_subscription_budget(5);
        const auto registered = std::chrono::steady_clock::now();
        auto renewed = co_await conn.subscribe_filters_with_id("page", kinds(1), TransientRequestClass::HistoricPage);
        CO_ASSERT_TRUE(renewed);
        auto n = co_await rx.recv_for(10s);
        CO_ASSERT_TRUE(n);
        EXPECT_GE(std::chrono::steady_clock::now() - registered, 300ms);
        EXPECT_EQ(n->generation, conn.current_subscription_generation());
        EXPECT_EQ(retirements(logs).size(), 1u);

        // A CLOSE that cannot be sent keeps the request and its slot.
        const auto failed_before = watchdog_count("negentropy_retry", "close_failed");
        auto permits = co_await conn.acquire_transient_permits(TransientRequestClass::NegentropyRetry);
        CO_ASSERT_TRUE(permits);
        auto pool_relay = *conn.client()->relay(url);
        co_await pool_relay->disconnect();  // still registered with the pool, but nothing can be sent
        conn.hold_transient_req_permit("stuck", std::move(*permits));
        CO_ASSERT_TRUE(co_await eventually([&] {
          return logs.count("Transient REQ watchdog could not send CLOSE; retaining subscription slot relay=" + url +
                            " sub_id=stuck error=") == 1;
        }));
        EXPECT_EQ(watchdog_count("negentropy_retry", "close_failed"), failed_before + 1);
        EXPECT_TRUE(conn.holds_subscription_permit("stuck"));
        EXPECT_FALSE(rx.try_recv().has_value());
        EXPECT_EQ(retirements(logs).size(), 1u);
        // A direct retirement cannot close it either, and keeps it too.
        co_await conn.retire_subscription("stuck");
        EXPECT_TRUE(conn.holds_subscription_permit("stuck"));
        EXPECT_EQ(logs.count("Failed to close retired transient subscription relay=" + url + " subscription_id=stuck"), 1u);
        // Forced: released whatever the relay answers.
        co_await conn.close_and_release_transient_req_permit("stuck");
        EXPECT_FALSE(conn.holds_subscription_permit("stuck"));
        co_await conn.client()->shutdown();
      },
      1);
}

}  // namespace
