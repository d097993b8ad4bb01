// Opening REQs through a relay connection on a scripted relay: refusals
// that hold and send nothing, subscription ids and the registration of
// transient requests, the order in which transient permits are taken, and
// live groups that open all or nothing.
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "tests/src/sync/connection_rig.hpp"

namespace {

using namespace connection_rig;
using scripted_relay::ScriptedRelay;
using vesk::sync::TransientRequestClass;
using Groups = std::vector<std::vector<pn::Filter>>;

// Accepts the form of a generated subscription id: exactly 32 characters, each 0-9 or a-f. An
// uppercase digit fails the check.
bool is_lower_hex32(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Folds outcome and wording into one string, so a single comparison checks both: a success with id
// page-7 reads "ok page-7", an error reads as its display text and can't be mistaken for an id.
std::string text_of(const platform::Result<std::string>& r) { return r ? "ok " + *r : r.error().display(); }

// Every slot of the session is free exactly when `usable` can be taken.
bool all_slots_free(const RelayConnection& conn) {
  // The permits have to stay alive while the loop counts. A permit dropped inside the loop would
  // hand its slot back, and the same slot could then be taken again and again. They are all
  // released when the function returns.
  std::vector<vesk::sync::SessionPermit> held;
  for (std::uint32_t i = 0; i < conn.usable_slots(); ++i) {
    auto p = conn.try_acquire_subscription_slot();
    if (!p) return false;
    held.push_back(std::move(*p));
  }
  // One more attempt has to fail, otherwise the session would have more slots than usable_slots()
  // reports.
  return !conn.try_acquire_subscription_slot();
}

TEST(LiveRequests, RefusalsHoldNothingAndSendNothing) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    vesk::testing::LogCapture logs;
    auto relay = ScriptedRelay::create();
    auto conn = on(ex, relay);
    CO_ASSERT_TRUE(co_await conn.connect(2));
    conn.reset_subscription_budget(4);  // 2 usable
    const std::string url = conn.relay_url();

    std::vector<pn::Filter> nothing;
    // With no permit and no request class passed, the call is a live one that has to find its own
    // slot. The empty filter set is refused first.
    auto empty_live = co_await conn.subscribe_filters_with_live_permit(nothing, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(text_of(empty_live), "Cannot subscribe with an empty filter set");
    auto empty_transient = co_await conn.subscribe_filters_with_id("page", nothing, TransientRequestClass::HistoricPage);
    EXPECT_EQ(text_of(empty_transient), "Cannot subscribe with an empty filter set");

    // A permit of the previous session.
    auto stale = conn.try_acquire_subscription_slot();
    // The reset below starts a new session, so this permit then belongs to the one before. The
    // budget stays 4, which leaves the change of session as the sole reason for the refusal.
    CO_ASSERT_TRUE(stale);
    conn.reset_subscription_budget(4);
    std::optional<vesk::sync::SessionPermit> stale_permit = std::move(*stale);
    auto retired = co_await conn.subscribe_filters_with_live_permit(kinds(1), std::nullopt, std::move(stale_permit),
                                                                    std::nullopt);
    EXPECT_EQ(text_of(retired), "Subscription session retired for " + url);

    // Two live subscriptions fill the session.
    for (int i = 0; i < 2; ++i) {
      // That both of these open also shows that the refusals above used up nothing: with 2 usable
      // slots, a single leaked one would make the second call fail.
      auto live = co_await conn.subscribe_filters_with_live_permit(kinds(10 + i), std::nullopt, std::nullopt, std::nullopt);
      CO_ASSERT_TRUE_MSG(live, text_of(live));
    }
    auto third = co_await conn.subscribe_filters_with_live_permit(kinds(12), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(text_of(third), "Live subscription budget exhausted for " + url);
    // The returned error and the log line are separate outputs with different wording, so both are
    // checked. The count of 1 also rules out a repeated message.
    EXPECT_EQ(logs.count("Live subscription deferred: per-connection budget exhausted relay=" + url), 1u);
    // A transient request fails at once rather than waiting for a slot.
    auto historic = co_await conn.subscribe_filters_with_id("page", kinds(13), TransientRequestClass::HistoricPage);
    EXPECT_EQ(text_of(historic), "No historic subscription capacity for " + url);
    EXPECT_EQ(logs.count("Historic REQ deferred: live subscriptions consume the usable budget relay=" + url), 1u);
    // The id was chosen by the caller, so a registration left behind by the refusal would show up
    // under "page".
    EXPECT_FALSE(conn.holds_subscription_permit("page"));

    // A paused relay refuses before anything is taken.
    conn.clear_subscription_permits();
    // The slots were freed just before this, so the exhausted budget can't be what refuses the
    // next call. One recorded failure is enough to start the cooldown for this url.
    conn.health_tracker()->record_request_failure(url);
    auto paused = co_await conn.subscribe_filters_with_live_permit(kinds(14), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(text_of(paused), "Query start deferred for " + url + ": subscription cooldown active");
    EXPECT_TRUE(all_slots_free(conn));

    // Only the two live REQs ever reached the relay.
    CO_ASSERT_TRUE(co_await eventually([&] { return relay->reqs().size() == 2; }));
    // REQs reach the relay some time after the subscribe call returns, hence the wait above. Of
    // the seven subscribe attempts in this test, two got as far as sending.
    EXPECT_EQ(relay->reqs().size(), 2u);
    co_await conn.client()->shutdown();
  });
}

TEST(LiveRequests, IdsRegistrationAndFailedSends) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The silent relay leaves the requests open, so the live one and the two transient ones can
    // all be counted as open together further down.
    auto relay = ScriptedRelay::create(scripted_relay::stay_silent);
    auto conn = on(ex, relay);
    CO_ASSERT_TRUE(co_await conn.connect(2));
    conn.reset_subscription_budget(5);  // 3 usable
    const std::string url = conn.relay_url();

    // A live id is the pool's, whatever the caller passed.
    auto live = co_await conn.subscribe_filters_with_live_permit(kinds(1), std::string("mine"), std::nullopt, std::nullopt);
    CO_ASSERT_TRUE_MSG(live, text_of(live));
    // Live requests ignore the id argument, so callers have to use the returned id for later
    // lookups. Transient requests made with subscribe_filters_with_id keep the caller's id, as
    // "page-7" shows below.
    EXPECT_NE(*live, "mine");
    EXPECT_TRUE(conn.holds_subscription_permit(*live));

    // A transient request is registered before its REQ leaves.
    auto registered_at_req = std::make_shared<std::map<std::string, bool>>();
    // The hook asks at the moment the relay sees the REQ. Asking after the call has returned would
    // also pass if registration came late, when an early answer from the relay could already have
    // found no entry.
    relay->on_req_seen([conn, registered_at_req](const pn::ClientReq& req) {
      (*registered_at_req)[req.subscription_id] = conn.holds_subscription_permit(req.subscription_id);
    });
    // The request class in the last argument makes this a transient request despite the method's
    // name. With no id given, the connection generates one of 32 hex digits.
    auto fresh = co_await conn.subscribe_filters_with_live_permit(kinds(2), std::nullopt, std::nullopt,
                                                                  TransientRequestClass::NegentropyFallback);
    CO_ASSERT_TRUE_MSG(fresh, text_of(fresh));
    EXPECT_TRUE(is_lower_hex32(*fresh)) << *fresh;
    auto chosen = co_await conn.subscribe_filters_with_id("page-7", kinds(3), TransientRequestClass::HistoricPage);
    EXPECT_EQ(text_of(chosen), "ok page-7");
    CO_ASSERT_TRUE(co_await eventually([&] { return relay->reqs().size() == 3; }));
    // Looking up a missing key in the map inserts false, so a REQ the hook didn't see fails here
    // just like one that was registered too late.
    EXPECT_EQ((*registered_at_req)[*fresh], true);
    EXPECT_EQ((*registered_at_req)["page-7"], true);
    EXPECT_EQ(relay->reqs()[2].filters, kinds(3));
    // One live and two transient requests add up to 3, the whole usable budget, and all of them
    // were open at the same time.
    EXPECT_EQ(relay->peak_open(), 3u);
    // The hook holds its own copy of the connection. Clearing it drops that copy and keeps later
    // REQs out of the map.
    relay->on_req_seen(nullptr);

    // A REQ that cannot be sent releases what it took.
    conn.clear_subscription_permits();
    // The three requests above fill all 3 usable slots. They had to be cleared first, or "page-8"
    // would be stopped for want of a slot before it got as far as sending.
    auto pool_relay = *conn.client()->relay(url);
    // A disconnected relay is still in the pool, so the send itself fails. Removing the relay
    // further down gives the other error, where the pool has nothing to send on.
    co_await pool_relay->disconnect();
    auto unsent = co_await conn.subscribe_filters_with_id("page-8", kinds(4), TransientRequestClass::PaginationPage);
    EXPECT_EQ(text_of(unsent), "Failed to subscribe on " + url + ": relay " + url + " is not connected");
    EXPECT_FALSE(conn.holds_subscription_permit("page-8"));
    CO_ASSERT_TRUE(co_await conn.client()->force_remove_relay(url));
    auto nowhere = co_await conn.subscribe_filters_with_live_permit(kinds(5), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(text_of(nowhere), "Failed to subscribe on " + url + ": the relay pool holds no relay to subscribe on");
    EXPECT_TRUE(conn.live_filter_groups().empty());
    // Covers both failed sends at once: a slot kept by either the transient or the live attempt
    // would make this count come up short.
    EXPECT_TRUE(all_slots_free(conn));
    co_await conn.client()->shutdown();
  });
}

// Five transient requests hold the semaphore. A sixth that gets a slot
// gives it back while it waits for a permit, so a live subscription can
// take that slot; given a permit but no slot, it gives the permit back and
// waits for a slot again.
TEST(TransientPermits, WaitingForAPermitHoldsNoSlot) {
  run(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto conn = offline(ex);
        // Six usable slots are one more than the five transient permits. The sixth request can
        // therefore get a slot but no permit, which is the state under test.
        conn.reset_subscription_budget(8);  // 6 usable
        std::vector<vesk::sync::HeldTransientPermits> five;
        for (int i = 0; i < 5; ++i) {
          auto p = co_await conn.acquire_transient_permits(TransientRequestClass::HistoricPage);
          CO_ASSERT_TRUE(p);
          five.push_back(std::move(*p));
        }
        // The outer optional tells whether the waiter has finished, the inner result how it ended.
        // It is shared because the waiter writes it from a coroutine of its own.
        auto sixth = std::make_shared<std::optional<platform::Result<vesk::sync::HeldTransientPermits>>>();
        auto waiter = [conn, sixth]() -> asio::awaitable<void> {
          *sixth = co_await conn.acquire_transient_permits(TransientRequestClass::PaginationPage);
        };
        // co_spawn takes over the lambda and keeps it alive as long as its coroutine runs. The
        // captures live in the lambda, not in the coroutine frame, so calling it and letting it go
        // out of scope would leave them dangling.
        asio::co_spawn(ex, std::move(waiter), asio::detached);
        co_await settle();
        // Five slots are held, so this one is the sixth and last. It can be taken because the
        // waiter returned it when it found no transient permit.
        auto live = conn.try_acquire_subscription_slot();
        CO_ASSERT_TRUE(live);
        EXPECT_FALSE(sixth->has_value());

        // Just the transient permit is given up here. The fifth holder stays in the vector and
        // keeps its slot, so the count is still 5 + 1 live = 6 of 6.
        five.back().transient_permit.release();  // a permit, but every slot is taken
        co_await settle();
        EXPECT_FALSE(sixth->has_value());
        // Overwriting the result with an error destroys the permit inside it, which frees the slot
        // the waiter needs.
        live = platform::fail("released");
        co_await settle();
        CO_ASSERT_TRUE(sixth->has_value() && sixth->value());
        EXPECT_EQ((**sixth)->request_class, TransientRequestClass::PaginationPage);
        // Full again: five slots from the first requests and one now held by the sixth.
        EXPECT_FALSE(conn.try_acquire_subscription_slot());
      },
      1);
}

TEST(TransientPermits, AKnownByteLimitAdmitsOneTransientRequestAtATime) {
  run(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto conn = offline(ex);
        auto first = co_await conn.acquire_transient_permits(TransientRequestClass::HistoricPage);
        CO_ASSERT_TRUE(first);
        // No byte limit is known yet, so this request isn't gated. It stays held throughout the
        // test without blocking the ones that follow.
        EXPECT_FALSE(first->byte_limit_permit.has_value());
        // The limit is learned from the relay's own words. From here on a transient request also
        // needs the byte limit permit, of which there is one.
        conn.record_subscription_byte_limit("active subscriptions exceed max size 300000");
        auto gated = co_await conn.acquire_transient_permits(TransientRequestClass::HistoricPage);
        CO_ASSERT_TRUE(gated && gated->byte_limit_permit.has_value());
        auto second = std::make_shared<std::optional<platform::Result<vesk::sync::HeldTransientPermits>>>();
        // The class differs from that of the holder on purpose: the gate is shared between request
        // classes, so a NegentropyRetry waits behind a HistoricPage.
        auto waiter = [conn, second]() -> asio::awaitable<void> {
          *second = co_await conn.acquire_transient_permits(TransientRequestClass::NegentropyRetry);
        };
        asio::co_spawn(ex, std::move(waiter), asio::detached);
        co_await settle();
        EXPECT_FALSE(second->has_value());
        // Replacing the result destroys all the permits it held, the byte limit permit among them,
        // and the waiter can go on.
        gated = platform::fail("released");
        co_await settle();
        CO_ASSERT_TRUE(second->has_value());
        EXPECT_TRUE(**second && (**second)->byte_limit_permit.has_value());
      },
      1);
}

TEST(LiveGroups, OpenAllOrNothing) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    vesk::testing::LogCapture logs;
    auto relay = ScriptedRelay::create();
    auto conn = on(ex, relay);
    CO_ASSERT_TRUE(co_await conn.connect(2));
    conn.reset_subscription_budget(5);  // 3 usable
    const std::string url = conn.relay_url();

    // Asking for no groups is a success with an empty list of ids, not an error like an empty
    // filter set.
    auto none = co_await conn.subscribe_live_filter_groups(Groups{});
    CO_ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // Each group needs its own slot, even when the filters are identical. Four groups against 3
    // usable slots are refused as a whole, with no attempt to open the three that would fit.
    auto four = co_await conn.subscribe_live_filter_groups(Groups(4, kinds(1)));
    CO_ASSERT_FALSE(four);
    EXPECT_EQ(four.error().display(), "Live subscription set exceeds budget for " + url);
    EXPECT_EQ(logs.count("Live coverage does not fit the per-connection budget; deferring historic work relay=" + url +
                         " requested_live_slots=4"),
              1u);

    // The second of three groups fails: the first is closed again.
    int calls = 0;
    // Stands in for the connection's own subscribe. It is handed a permit with each group, so the
    // slot is already taken when it runs and it must not ask for another.
    RelayConnection::GroupSubscriber second_fails = [conn, &calls](std::vector<pn::Filter> filters,
                                                                   vesk::sync::SessionPermit permit)
        -> asio::awaitable<platform::Result<std::string>> {
      // Returning here destroys the permit parameter along with the coroutine, which gives the
      // second group's slot back.
      if (++calls == 2) co_return platform::fail("second group refused");
      std::optional<vesk::sync::SessionPermit> held = std::move(permit);
      co_return co_await conn.subscribe_filters_with_live_permit(std::move(filters), std::nullopt, std::move(held),
                                                                std::nullopt);
    };
    Groups three = {kinds(1), kinds(2), kinds(3)};
    auto failed = co_await conn.subscribe_live_filter_groups_with(std::move(three), std::move(second_fails));
    CO_ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "second group refused");
    // The third group isn't tried once the second has failed.
    EXPECT_EQ(calls, 2);
    CO_ASSERT_TRUE(co_await eventually([&] { return relay->closes().size() == 1; }));
    CO_ASSERT_EQ(relay->reqs().size(), 1u);
    // The one CLOSE carries the id of the one REQ, so it was the first group that was rolled back
    // at the relay and not just forgotten locally.
    EXPECT_EQ(relay->closes()[0], relay->reqs()[0].subscription_id);
    EXPECT_TRUE(conn.live_filter_groups().empty());
    EXPECT_TRUE(all_slots_free(conn));

    // The same groups with the connection's own subscribe.
    Groups again = {kinds(1), kinds(2), kinds(3)};
    // All 3 usable slots are needed here, so this would fail if the rolled back attempt had kept
    // one.
    auto opened = co_await conn.subscribe_live_filter_groups(std::move(again));
    CO_ASSERT_TRUE_MSG(opened, opened.error().display());
    EXPECT_EQ(opened->size(), 3u);
    CO_ASSERT_TRUE(co_await eventually([&] { return relay->open().size() == 3; }));
    // Compared as sets, because the order in which the relay lists its open subscriptions doesn't
    // matter.
    EXPECT_EQ(relay->open(), std::set<std::string>(opened->begin(), opened->end()));
    co_await conn.client()->shutdown();
  });
}

// When the new set fails and so does the restoration, nothing is left.
TEST(LiveGroups, ReplacementWhoseRestorationFailsLeavesNoLiveSet) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto relay = ScriptedRelay::create();
    auto conn = on(ex, relay);
    CO_ASSERT_TRUE(co_await conn.connect(2));
    conn.reset_subscription_budget(5);
    Groups two = {kinds(1), kinds(2)};
    auto opened = co_await conn.subscribe_live_filter_groups(std::move(two));
    CO_ASSERT_TRUE(opened);
    // Used both for the new set and for putting the old one back, which is why "refused" appears
    // twice in the error below.
    RelayConnection::GroupSubscriber refuses = [](std::vector<pn::Filter>, vesk::sync::SessionPermit)
        -> asio::awaitable<platform::Result<std::string>> { co_return platform::fail("refused"); };
    Groups one = {kinds(3)};
    auto replaced = co_await conn.replace_live_filter_groups_with(std::move(one), std::move(refuses));
    CO_ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().display(), "Live replacement failed (refused); previous coverage restoration failed (refused)");
    EXPECT_TRUE(conn.live_filter_groups().empty());
    // The two old groups were open at the relay before the replacement. Neither may stay open
    // there once the connection has stopped tracking them.
    CO_ASSERT_TRUE(co_await eventually([&] { return relay->open().empty(); }));
    EXPECT_TRUE(all_slots_free(conn));

    // An empty replacement closes everything and opens nothing.
    Groups back = {kinds(4)};
    CO_ASSERT_TRUE(co_await conn.subscribe_live_filter_groups(std::move(back)));
    // Without this case an empty set could be taken for "nothing to do", and the group opened just
    // above would stay open.
    auto cleared = co_await conn.replace_live_filter_groups(Groups{});
    CO_ASSERT_TRUE(cleared && cleared->empty());
    EXPECT_TRUE(conn.live_filter_groups().empty());
    CO_ASSERT_TRUE(co_await eventually([&] { return relay->open().empty(); }));
    co_await conn.client()->shutdown();
  });
}

// unsubscribe_all closes at the relay and frees every permit; an
// auth-refused subscription gives both its permits back and is closed.
TEST(LiveGroups, WholesaleAndAuthRefusedRetirement) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto relay = ScriptedRelay::create(scripted_relay::stay_silent);
    auto conn = on(ex, relay);
    CO_ASSERT_TRUE(co_await conn.connect(2));
    conn.reset_subscription_budget(5);
    Groups two = {kinds(1), kinds(2)};
    auto live = co_await conn.subscribe_live_filter_groups(std::move(two));
    CO_ASSERT_TRUE(live);
    auto page = co_await conn.subscribe_filters_with_id("page", kinds(3), TransientRequestClass::HistoricPage);
    CO_ASSERT_TRUE(page);
    // Two live groups and one page fill the 3 usable slots. Waiting for all three to be open gives
    // the later counts a known start.
    CO_ASSERT_TRUE(co_await eventually([&] { return relay->open().size() == 3; }));

    auto refused = co_await conn.retire_auth_refused_subscription((*live)[0]);
    EXPECT_TRUE(refused);
    EXPECT_FALSE(conn.holds_subscription_permit((*live)[0]));
    // Going from 3 to 2 shows that a CLOSE was sent for the refused subscription, and that the
    // other two were left alone.
    CO_ASSERT_TRUE(co_await eventually([&] { return relay->open().size() == 2; }));

    co_await conn.unsubscribe_all();
    // The page is a transient request, so the wholesale close covers both kinds and not just the
    // live groups.
    EXPECT_FALSE(conn.holds_subscription_permit("page"));
    EXPECT_TRUE(conn.live_filter_groups().empty());
    EXPECT_TRUE(all_slots_free(conn));
    CO_ASSERT_TRUE(co_await eventually([&] { return relay->open().empty(); }));
    co_await conn.client()->shutdown();
  });
}

}  // namespace
