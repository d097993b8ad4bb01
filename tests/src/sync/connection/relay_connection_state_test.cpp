// The relay connection's own state without a relay: construction, URL
// normalisation, information-document parsing, the slot ledger and
// query-start pacing.
#include <gtest/gtest.h>

#include "platform/async/task_group.hpp"
#include "platform/pool/pool_fixture.hpp"
#include "src/sync/connection/relay_connection.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using pool_test::run_async;
using vesk::sync::RelayConnection;
using vesk::sync::RelayLimitHints;
namespace asio = boost::asio;

// The address only gives the expected texts a fixed relay name; none of the tests here connects to
// it. The policy is off and non-global addresses are allowed, and just the timings and the keys
// vary between tests.
RelayConnection make_connection(asio::any_io_executor ex, vesk::sync::RelayConnectionTimings timings = {},
                                std::optional<platform::nostr::Keys> keys = std::nullopt) {
  vesk::sync::RelayConnectionEnv env;
  env.timings = timings;
  return RelayConnection::new_with_database(ex, "ws://127.0.0.1:9", nullptr, std::move(keys), false, true, env);
}

TEST(RelayConnection, NormalizesUrlsByPrefixOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wss://relay.example", "wss://relay.example"},
      {"ws://127.0.0.1:7000/x", "ws://127.0.0.1:7000/x"},
      {"relay.example", "wss://relay.example"},
      {"", "wss://"},
      {"WSS://relay.example", "wss://WSS://relay.example"},
      {"https://relay.example", "wss://https://relay.example"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(RelayConnection::normalize_url(in), out) << in;
}

TEST(RelayConnection, StartsWithItsConstructionValuesAndClonesShareThem) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto plain = make_connection(ex);
    EXPECT_FALSE(plain.nip42_authenticator_enabled());
    EXPECT_FALSE(plain.client()->has_authenticator());
    // With nothing advertised the budget is 20, of which 2 are held back, so 18 slots are usable
    // before any session has been set up.
    EXPECT_EQ(plain.usable_slots(), 18u);
    // 0 is the generation before the first reset; each reset adds one.
    EXPECT_EQ(plain.current_subscription_generation(), 0u);
    EXPECT_EQ(plain.max_filters_per_req(), 10u);
    EXPECT_TRUE(plain.live_filter_groups().empty());
    EXPECT_FALSE(co_await plain.is_connected());
    EXPECT_EQ(plain.health_tracker()->base_backoff_secs(), 5u);

    // Keys are what switches the authenticator on, both in the connection's own flag and in its
    // client.
    auto keyed = make_connection(ex, {}, platform::nostr::Keys::generate());
    EXPECT_TRUE(keyed.nip42_authenticator_enabled());
    EXPECT_TRUE(keyed.client()->has_authenticator());

    // A copy refers to the same ledger: the reset made through clone shows up as generation 1 in
    // plain.
    auto clone = plain;
    clone.reset_subscription_budget(std::nullopt);
    EXPECT_EQ(plain.current_subscription_generation(), 1u);
    auto shared = std::make_shared<vesk::sync::RelayHealthTracker>(7, 70, vesk::sync::NaughtyListTracker::with_defaults());
    // clone is moved from here and must not be used afterwards. The returned connection reports
    // health to the given tracker but keeps the shared ledger, as its generation of 1 shows.
    auto tracked = std::move(clone).with_health_tracker(shared);
    EXPECT_EQ(tracked.health_tracker(), shared);
    EXPECT_EQ(tracked.current_subscription_generation(), 1u);
  });
}

TEST(RelayLimitHints, ReadsPositiveLimitsThePubkeyAndTheExactPrivateServiceMarker) {
  // A freshly generated key provides a well-formed pubkey for the one row that expects it to be
  // accepted.
  const std::string key = platform::nostr::Keys::generate().public_key().hex();
  struct Case {
    std::string doc;
    std::optional<std::uint32_t> subs, filters;
    bool private_service;
    // Tells only whether a pubkey was taken over; its value is not compared.
    bool pubkey;
  };
  // Numbers out of range are dropped, not clamped: 0 and -3 leave the field empty, and so does
  // 4294967296, which is one above the largest std::uint32_t and would become 0 in a plain cast.
  // The marker counts only in upper case and only as an element of an array under supported_quorls
  // in a top-level object.
  const std::vector<Case> cases = {
      {R"({"limitation":{"max_subscriptions":50,"max_filters":7}})", 50, 7, false, false},
      {R"({"limitation":{"max_subscriptions":0,"max_filters":-3}})", {}, {}, false, false},
      {R"({"limitation":{"max_subscriptions":4294967296}})", {}, {}, false, false},
      {R"({"supported_quorls":["QUORL-01","QUORL-08"]})", {}, {}, true, false},
      {R"({"supported_quorls":["quorl-08"]})", {}, {}, false, false},
      {R"({"supported_quorls":"QUORL-08"})", {}, {}, false, false},
      {R"(["QUORL-08"])", {}, {}, false, false},
      {R"({"supported_quorls":["QUORL-08"])", {}, {}, false, false},  // not JSON
      {"{\"pubkey\":\"" + key + "\"}", {}, {}, false, true},
      {R"({"pubkey":"not hex"})", {}, {}, false, false},
  };
  for (const auto& c : cases) {
    // Bad input is not an error here: text that is cut short or is not an object gives hints with
    // nothing set, just like a document without limits.
    const RelayLimitHints h = vesk::sync::parse_relay_limit_hints(c.doc);
    EXPECT_EQ(h.max_subscriptions, c.subs) << c.doc;
    EXPECT_EQ(h.max_filters, c.filters) << c.doc;
    EXPECT_EQ(h.private_service, c.private_service) << c.doc;
    EXPECT_EQ(h.relay_pubkey.has_value(), c.pubkey) << c.doc;
  }
}

TEST(SubscriptionLedger, ResetSizesTheSessionFromTheAdvertisedMaximum) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    vesk::testing::LogCapture logs;
    auto conn = make_connection(ex);
    struct Case {
      std::optional<std::uint32_t> advertised;
      std::uint32_t usable;
      std::string line;
    };
    // Two slots are held back from the budget, and the result stops at zero: 5 gives 3, while 1
    // gives 0 instead of wrapping around to a huge unsigned number. An advertised 0 is taken
    // literally and differs from no value, which falls back to 20.
    const std::vector<Case> cases = {
        {std::nullopt, 18, "subscription_budget=20 usable_slots=18 advertised=false"},
        {5, 3, "subscription_budget=5 usable_slots=3 advertised=true"},
        {1, 0, "subscription_budget=1 usable_slots=0 advertised=true"},
        {0, 0, "subscription_budget=0 usable_slots=0 advertised=true"},
    };
    // Raised before each comparison, so every reset must add exactly one, whatever maximum was
    // advertised.
    std::uint64_t generation = 0;
    for (const auto& c : cases) {
      conn.reset_subscription_budget(c.advertised);
      EXPECT_EQ(conn.current_subscription_generation(), ++generation);
      EXPECT_EQ(conn.usable_slots(), c.usable);
      // The capture spans all the cases, so this returns the lines of the earlier resets too; the
      // last one belongs to the current case.
      auto lines = logs.matching("INFO Configured per-connection subscription budget ledger");
      CO_ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines.back().find("relay=ws://127.0.0.1:9 " + c.line), std::string::npos) << lines.back();
      // Exactly `usable` slots, never more.
      std::vector<vesk::sync::SessionPermit> held;
      for (std::uint32_t i = 0; i < c.usable; ++i) {
        auto p = conn.try_acquire_subscription_slot();
        CO_ASSERT_TRUE(p);
        // The permit has to be kept. If it were dropped at the end of the pass, its slot would go
        // back and the loop would prove nothing about the limit.
        held.push_back(std::move(*p));
      }
      // For an advertised 1 or 0 the loop takes nothing, so this first request already has to be
      // refused.
      auto extra = conn.try_acquire_subscription_slot();
      CO_ASSERT_FALSE(extra);
      EXPECT_EQ(extra.error().display(), "Live subscription budget exhausted for ws://127.0.0.1:9");
    }
  });
}

// Generations fence sessions: a permit of an old session fails the check,
// its slots go back to the old semaphore, and waiters on the old semaphore
// wake with the retired text.
TEST(SubscriptionLedger, ResetRetiresPermitsAndWaitersOfTheOldSession) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto conn = make_connection(ex);
    conn.reset_subscription_budget(4);  // 2 usable
    const auto g1 = conn.current_subscription_generation();
    // Together with the next one this takes both usable slots, so the request for two below has to
    // wait.
    auto first = conn.try_acquire_subscription_slot();
    CO_ASSERT_TRUE(first);
    auto second = conn.try_acquire_subscription_slot();
    CO_ASSERT_TRUE(second);

    // Three slots with none free: waits; one waiter at the head also keeps
    // try_acquire from jumping the queue once a slot frees.
    std::optional<platform::Result<vesk::sync::SessionPermit>> waited;
    platform::async::TaskGroup group(ex);
    // Runs as a task of its own, so that this coroutine can release slots while the request is
    // suspended. waited stays empty until the acquire returns, which is how the checks below tell
    // waiting from finished.
    group.spawn("waiter", [&]() -> asio::awaitable<void> { waited = co_await conn.acquire_subscription_slots(2); });
    // Gives the task time to join the queue; without the pause the release below could come before
    // anyone waits.
    co_await pool_test::pause(50ms);
    EXPECT_FALSE(waited.has_value());
    first->permit.release();
    EXPECT_FALSE(conn.try_acquire_subscription_slot());
    co_await pool_test::pause(20ms);
    // One of the two wanted slots is free by now, but the waiter is not handed a part of its
    // request.
    EXPECT_FALSE(waited.has_value());
    second->permit.release();
    co_await group.join();
    // The optional says that the task has finished, the result inside it that the slots were
    // granted.
    CO_ASSERT_TRUE(waited.has_value() && waited->has_value());
    EXPECT_EQ((*waited)->permit.count(), 2u);
    EXPECT_TRUE(conn.ensure_current_session(**waited));

    // A waiter of the old session wakes retired when the session resets.
    std::optional<platform::Result<vesk::sync::SessionPermit>> stranded;
    platform::async::TaskGroup group2(ex);
    // waited still holds both slots, so even a request for one has to wait until the reset wakes
    // it.
    group2.spawn("stranded", [&]() -> asio::awaitable<void> { stranded = co_await conn.acquire_subscription_slots(1); });
    co_await pool_test::pause(30ms);
    conn.reset_subscription_budget(5);  // 3 usable
    co_await group2.join();
    CO_ASSERT_TRUE(stranded.has_value() && !stranded->has_value());
    EXPECT_EQ(stranded->error().display(), "Subscription session retired for ws://127.0.0.1:9");
    // The permit is still held and still counts two slots, but it belongs to generation g1. Code
    // that acts on a permit after a suspension therefore has to check the session again.
    EXPECT_FALSE(conn.ensure_current_session(**waited));
    EXPECT_FALSE(conn.ensure_current_generation(g1));
    EXPECT_TRUE(conn.ensure_current_generation(g1 + 1));

    // The old session's permit goes home to the old semaphore: the new
    // session still has exactly three slots.
    waited.reset();
    std::vector<vesk::sync::SessionPermit> held;
    for (int i = 0; i < 3; ++i) {
      auto p = conn.try_acquire_subscription_slot();
      CO_ASSERT_TRUE(p);
      held.push_back(std::move(*p));
    }
    // If the two old slots had gone to the new semaphore, five would be available and this fourth
    // request would succeed.
    EXPECT_FALSE(conn.try_acquire_subscription_slot());
  });
}

TEST(SubscriptionLedger, PermitMapsHoldSlotsUntilReleasedOrCleared) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto conn = make_connection(ex);
    conn.reset_subscription_budget(4);  // 2 usable
    const auto generation = conn.current_subscription_generation();
    auto live = conn.try_acquire_subscription_slot();
    CO_ASSERT_TRUE(live);
    // The filters are stored together with the permit. They are what the filter groups and the
    // filter count on release are taken from.
    conn.hold_live_req_permit("live-1", vesk::sync::HeldLiveSubscription{pool_test::kinds(30617), std::move(*live)});
    auto slot = conn.try_acquire_subscription_slot();
    CO_ASSERT_TRUE(slot);
    vesk::sync::HeldTransientPermits transient;
    // Only the permit is moved out of the session permit, so its generation can still be read on
    // the next line.
    transient.slot_permit = std::move(slot->permit);
    transient.generation = slot->generation;
    conn.hold_transient_req_permit("page-1", std::move(transient));
    // One live and one transient entry use up both slots: the two kinds draw on the same budget.
    EXPECT_FALSE(conn.try_acquire_subscription_slot());
    EXPECT_TRUE(conn.holds_subscription_permit("live-1"));
    EXPECT_TRUE(conn.holds_subscription_permit("page-1"));
    // The group comes from live-1; the transient entry adds none.
    EXPECT_EQ(conn.live_filter_groups().size(), 1u);

    // Releasing a transient id as live removes nothing.
    EXPECT_FALSE(conn.release_live_req_permit("page-1").has_value());
    EXPECT_TRUE(conn.holds_subscription_permit("page-1"));
    auto released = conn.release_live_req_permit("live-1");
    CO_ASSERT_TRUE(released.has_value());
    EXPECT_EQ(released->generation, generation);
    EXPECT_EQ(released->filter_count, 1u);
    // A second release finds nothing, so repeating it cannot free a slot twice.
    EXPECT_FALSE(conn.release_live_req_permit("live-1").has_value());
    // released is still in scope, so the slot was given back by the release call itself and not by
    // the returned value going away.
    auto again = conn.try_acquire_subscription_slot();
    CO_ASSERT_TRUE(again);

    // A clear frees every slot and keeps the session.
    conn.clear_subscription_permits();
    EXPECT_FALSE(conn.holds_subscription_permit("page-1"));
    EXPECT_EQ(conn.current_subscription_generation(), generation);
    // This permit was never filed under an id, so the clear does not touch it, and it stays valid
    // because the generation is the same.
    EXPECT_TRUE(conn.ensure_current_session(*again));
    // again still holds one of the two slots; the one taken here is the slot that page-1 gave up.
    EXPECT_TRUE(conn.try_acquire_subscription_slot());
  });
}

// The values depend on each other. The 250ms cooldown is shorter than the 400ms debounce, so a
// test can be past the first and still inside the second. The 300ms maximum is not a doubling of
// 100ms, so the cap is visible: 100, 200, then 300 instead of 400.
vesk::sync::RelayConnectionTimings fast_pacing() {
  vesk::sync::RelayConnectionTimings t;
  t.query_pacing_initial_interval = 100ms;
  t.query_pacing_max_interval = 300ms;
  t.query_rate_limit_debounce = 400ms;
  t.query_rate_limit_cooldown = 250ms;
  t.background_query_spacing = 150ms;
  return t;
}

// Free until a rate limit; then refused with the remaining cooldown; then
// spaced by the interval, which doubles per episode up to the cap.
TEST(QueryStartPacing, CooldownThenPacedStartsThatEscalateOnlyPastTheDebounce) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    vesk::testing::LogCapture logs;
    auto conn = make_connection(ex, fast_pacing());
    for (int i = 0; i < 5; ++i) CO_ASSERT_TRUE(co_await conn.await_query_start());
    // Without a rate limit the pacer does not even note the starts, so nothing is left to space
    // later ones against.
    EXPECT_FALSE(conn.query_pacing_state().last_start.has_value());

    conn.record_query_rate_limit();
    auto refused = co_await conn.await_query_start();
    CO_ASSERT_FALSE(refused);
    const auto text = refused.error().display();
    EXPECT_TRUE(text.starts_with("Query start deferred for ws://127.0.0.1:9: rate-limit cooldown 0.")) << text;
    EXPECT_TRUE(text.ends_with("s remaining")) << text;
    // The time left depends on how fast the machine is, so only the length is compared. Together
    // with the checks above it fixes the format at three decimals, as in 0.250s.
    EXPECT_EQ(text.size(), std::string("Query start deferred for ws://127.0.0.1:9: rate-limit cooldown 0.250s remaining").size());
    EXPECT_EQ(logs.count("Activated adaptive query-start pacing relay=ws://127.0.0.1:9 query_start_interval_ms=100"), 1u);
    EXPECT_EQ(logs.count("Falling back to paced REQs for the query-limited connection session"), 1u);

    // A second limit within the debounce only moves the window.
    conn.record_query_rate_limit();
    // The repeat falls within 400ms of the first limit and counts as the same episode, so the
    // interval stays at 100ms instead of doubling.
    EXPECT_EQ(conn.query_pacing_state().interval, std::chrono::steady_clock::duration(100ms));
    // Outlasts the 250ms cooldown, which now runs from the second limit.
    co_await pool_test::pause(300ms);

    const auto t0 = std::chrono::steady_clock::now();
    CO_ASSERT_TRUE(co_await conn.await_query_start());
    // The first start after the cooldown has no recorded start before it and goes out at once; the
    // 100ms interval applies from the next one on.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 80ms);
    CO_ASSERT_TRUE(co_await conn.await_query_start());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);

    // Past the debounce: doubled, and capped.
    co_await pool_test::pause(420ms);
    conn.record_query_rate_limit();
    // More than 400ms have passed since the last limit, so this is a new episode and 100ms becomes
    // 200ms.
    EXPECT_EQ(conn.query_pacing_state().interval, std::chrono::steady_clock::duration(200ms));
    co_await pool_test::pause(420ms);
    conn.record_query_rate_limit();
    // Doubling 200ms would give 400ms; the maximum cuts it to 300ms.
    EXPECT_EQ(conn.query_pacing_state().interval, std::chrono::steady_clock::duration(300ms));
    EXPECT_EQ(logs.count("Activated adaptive query-start pacing relay=ws://127.0.0.1:9 query_start_interval_ms=300"), 1u);
    // Still one after four recorded limits: this notice is given once per session, not once per
    // episode.
    EXPECT_EQ(logs.count("Falling back to paced REQs"), 1u);

    // A new session ends the pacing at once and notices again.
    conn.reset_subscription_budget(std::nullopt);
    // The last limit was recorded only a moment ago, so its 250ms cooldown would refuse this start
    // if the reset had kept it.
    EXPECT_TRUE(co_await conn.await_query_start());
    EXPECT_FALSE(conn.paced_fallback_noticed());
    conn.record_query_rate_limit();
    EXPECT_EQ(logs.count("Falling back to paced REQs"), 2u);
  });
}

TEST(QueryStartPacing, HealthPausesRefuseBeforeThePacerAndBackgroundStartsKeepTheirSpacing) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto conn = make_connection(ex, fast_pacing());
    // Recorded in the health tracker, not in the pacer. await_query_start consults both, and the
    // wording of the refusal tells which one stopped the start.
    conn.health_tracker()->record_request_failure(conn.relay_url());
    auto paused = co_await conn.await_query_start();
    CO_ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error().display(), "Query start deferred for ws://127.0.0.1:9: subscription cooldown active");
    conn.health_tracker()->record_rate_limit(conn.relay_url());
    // Asks for admission without waiting for a start. With a request failure and a rate limit both
    // recorded, the text names the rate limit.
    auto limited = conn.ensure_query_admitted();
    CO_ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().display(), "Query start deferred for ws://127.0.0.1:9: rate-limit cooldown active");
    // A limit recorded in the tracker does not reach the pacer's state; it takes
    // record_query_rate_limit to change that.
    EXPECT_FALSE(conn.query_pacing_state().last_rate_limit.has_value());

    // Background starts: three in a row are at least the spacing apart.
    const auto t0 = std::chrono::steady_clock::now();
    // Three starts have two gaps between them, 2 * 150ms = 300ms, so the bound holds even if the
    // first one goes out at once. There is no upper bound, since a busy machine may take longer.
    for (int i = 0; i < 3; ++i) co_await conn.await_background_query_start();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  });
}

}  // namespace
