// One-shot fetches on a scripted relay: the result's order and
// deduplication, its bound, and every early end (time limit, the relay's
// disconnection or CLOSED, the bound) leaving no subscription open at the
// relay and the fetch's slot and permit free.
#include <gtest/gtest.h>

#include "platform/nostr/builder.hpp"
#include "support/log_capture.hpp"
#include "tests/src/sync/connection_rig.hpp"

namespace {

using namespace connection_rig;
using scripted_relay::ScriptedRelay;

pn::Event signed_event(const pn::Keys& keys, pn::Timestamp at, std::string content) {
  return *pn::EventBuilder(1, std::move(content)).created_at(at).sign(keys);
}

pn::Filter any_note() { return kinds(1).front(); }

std::string text_of(const platform::Result<std::vector<pn::Event>>& r) {
  return r ? "ok " + std::to_string(r->size()) : r.error().display();
}

// A relay that answers every REQ with `events` (as EVENT messages) and then
// `tail`, each already given the REQ's id.
scripted_relay::ReqScript answer_with(std::vector<pn::Event> events, std::function<std::vector<std::string>(const std::string&)> tail) {
  return [events = std::move(events), tail = std::move(tail)](const pn::ClientReq& req) {
    std::vector<std::string> out;
    out.reserve(events.size() + 1);
    for (const auto& e : events) out.push_back(pn::relay_event(req.subscription_id, e));
    auto rest = tail(req.subscription_id);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
}

std::vector<std::string> eose_of(const std::string& id) { return std::vector<std::string>(1, pn::relay_eose(id)); }
std::vector<std::string> nothing(const std::string&) { return {}; }

// The fetch's slot and transient permit are free again, and nothing is
// open at the relay.
asio::awaitable<bool> all_released(const RelayConnection& conn, const std::shared_ptr<ScriptedRelay>& relay) {
  co_return co_await eventually([&] {
    std::vector<vesk::sync::SessionPermit> held;
    for (std::uint32_t i = 0; i < conn.usable_slots(); ++i) {
      auto p = conn.try_acquire_subscription_slot();
      if (!p) return false;
      held.push_back(std::move(*p));
    }
    return relay->open().empty();
  });
}

TEST(FetchEvents, DistinctEventsNewestFirstAndEqualTimesById) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const auto keys = pn::Keys::generate();
    auto older = signed_event(keys, 100, "older");
    auto newer = signed_event(keys, 300, "newer");
    auto same_a = signed_event(keys, 200, "a");
    auto same_b = signed_event(keys, 200, "b");
    std::vector<pn::Event> sent;
    sent.push_back(older);
    sent.push_back(same_b);
    sent.push_back(newer);
    sent.push_back(same_a);
    sent.push_back(older);  // repeated
    auto relay = ScriptedRelay::create(answer_with(sent, eose_of));
    auto conn = on(ex, relay);
    CO_ASSERT_TRUE(co_await conn.connect(2));
    conn.reset_subscription_budget(std::nullopt);

    auto got = co_await conn.fetch_events(any_note(), 5000ms);
    CO_ASSERT_TRUE_MSG(got, got.error().display());
    CO_ASSERT_EQ(got->size(), 4u);
    EXPECT_EQ((*got)[0].id, newer.id);
    const bool a_first = same_a.id < same_b.id;
    EXPECT_EQ((*got)[1].id, a_first ? same_a.id : same_b.id);
    EXPECT_EQ((*got)[2].id, a_first ? same_b.id : same_a.id);
    EXPECT_EQ((*got)[3].id, older.id);
    CO_ASSERT_EQ(relay->reqs().size(), 1u);
    const auto id = relay->reqs()[0].subscription_id;
    EXPECT_EQ(id.size(), 32u);
    EXPECT_TRUE(co_await all_released(conn, relay));

    // Nothing matching: an empty list at the end of stored events.
    relay->set_script(scripted_relay::answer_eose);
    auto none = co_await conn.fetch_events(any_note(), 5000ms);
    EXPECT_EQ(text_of(none), "ok 0");
    co_await conn.client()->shutdown();
  });
}

TEST(FetchEvents, AtMostTenThousandDistinctEvents) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const auto keys = pn::Keys::generate();
    std::vector<pn::Event> many;
    for (std::size_t i = 0; i < vesk::sync::FETCH_EVENTS_MAX_EVENTS; ++i)
      many.push_back(signed_event(keys, 1000 + i, std::to_string(i)));
    auto repeated = many;
    repeated.push_back(many.front());
    auto relay = ScriptedRelay::create(answer_with(repeated, eose_of));
    auto conn = on(ex, relay);
    CO_ASSERT_TRUE(co_await conn.connect(2));
    conn.reset_subscription_budget(std::nullopt);
    EXPECT_EQ(text_of(co_await conn.fetch_events(any_note(), 60'000ms)), "ok 10000");

    // One more distinct event ends the fetch, and its subscription is
    // closed at the relay although no end of stored events came.
    auto too_many = many;
    too_many.push_back(signed_event(keys, 1, "one too many"));
    relay->set_script(answer_with(too_many, nothing));
    EXPECT_EQ(text_of(co_await conn.fetch_events(any_note(), 60'000ms)),
              "Failed to fetch events from " + conn.relay_url() + ": too many fetched events");
    EXPECT_TRUE(co_await all_released(conn, relay));
    co_await conn.client()->shutdown();
  });
}

TEST(FetchEvents, EarlyEndsLeaveNothingOpen) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    vesk::testing::LogCapture logs;
    const auto keys = pn::Keys::generate();
    std::vector<pn::Event> one(1, signed_event(keys, 100, "x"));
    auto relay = ScriptedRelay::create();
    auto conn = on(ex, relay);
    CO_ASSERT_TRUE(co_await conn.connect(2));
    conn.reset_subscription_budget(std::nullopt);
    const std::string url = conn.relay_url();
    const std::string failed = "Failed to fetch events from " + url + ": ";

    // Silence, and an EOSE of another subscription: the time limit ends it.
    relay->set_script(answer_with(one, [](const std::string&) { return eose_of("another"); }));
    EXPECT_EQ(text_of(co_await conn.fetch_events(any_note(), 300ms)), failed + "timed out before complete EOSE");
    EXPECT_TRUE(co_await all_released(conn, relay));
    CO_ASSERT_EQ(relay->closes().size(), 1u);

    // The relay CLOSEs it: the fetch fails at once with the stream's text.
    relay->set_script(scripted_relay::close_with("auth-required: authenticate before reading"));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(co_await conn.fetch_events(any_note(), 60'000ms)),
              failed + "relay closed the subscription: auth-required: authenticate before reading");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    EXPECT_TRUE(co_await all_released(conn, relay));

    // Live subscriptions hold every usable slot: no wait at all.
    conn.reset_subscription_budget(3);  // one usable slot
    relay->set_script(scripted_relay::answer_eose);
    auto live = co_await conn.subscribe_filters_with_live_permit(kinds(7), std::nullopt, std::nullopt, std::nullopt);
    CO_ASSERT_TRUE(live);
    EXPECT_EQ(text_of(co_await conn.fetch_events(any_note(), 60'000ms)), "No transient query capacity for " + url);
    EXPECT_EQ(logs.count("Control-plane query deferred: live subscriptions consume the usable budget relay=" + url), 1u);
    co_await conn.unsubscribe_all();

    // The relay drops the session before its EOSE.
    conn.reset_subscription_budget(std::nullopt);
    relay->set_script(answer_with(one, nothing));
    auto dropper = [relay]() -> asio::awaitable<void> {
      co_await eventually([&] { return relay->reqs().size() == 4; });
      relay->drop_sessions();
    };
    asio::co_spawn(ex, dropper, asio::detached);
    EXPECT_EQ(text_of(co_await conn.fetch_events(any_note(), 60'000ms)), failed + "relay disconnected before EOSE");

    // A connection that never connected has no relay in its pool.
    auto offline_conn = offline(ex);
    EXPECT_EQ(text_of(co_await offline_conn.fetch_events(any_note(), 1000ms)),
              "Failed to fetch events from " + offline_conn.relay_url() + ": relay is not registered");
    co_await conn.client()->shutdown();
  });
}

}  // namespace
