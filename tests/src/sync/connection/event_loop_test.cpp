// The session event loop on a scripted relay: what reaches the processor,
// what the companion does with closures and end-of-stored-events, which
// texts pause the relay, and how the loop ends.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/nostr/builder.hpp"
#include "src/sync/support/message_classifiers.hpp"
#include "support/log_capture.hpp"
#include "tests/src/sync/connection_rig.hpp"

namespace {

using namespace connection_rig;
using scripted_relay::ScriptedRelay;
using vesk::sync::RelayEvent;
using vesk::sync::TransientRequestClass;

// The test's side of a running loop: it reads what the loop forwards, and `ended` turns true once
// run_event_loop has returned. The flag is shared because the detached coroutine keeps its own
// reference and may outlive this struct.
struct Session {
  // Destroying this receiver is how a test plays a processor that went away.
  platform::async::Receiver<RelayEvent> events;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

// Starts the loop on `conn` as the sync manager does.
Session start_loop(asio::any_io_executor ex, const RelayConnection& conn,
                   std::size_t capacity = vesk::sync::RELAY_EVENT_CHANNEL_CAPACITY) {
  // The sender moves into the loop and nobody here keeps a copy, so the loop's end is also what
  // closes the channel for the reader.
  auto [tx, rx] = platform::async::bounded_channel<RelayEvent>(capacity);
  Session s{std::move(rx)};
  // Mutable because the sender is moved out of the closure when the coroutine runs.
  auto loop = [conn, tx = std::move(tx), ended = s.ended]() mutable -> asio::awaitable<void> {
    co_await conn.run_event_loop(std::move(tx));
    *ended = true;
  };
  // The lambda itself is handed over, not the awaitable from calling it: co_spawn then keeps the
  // closure, and with it the captures, alive until the coroutine finishes.
  asio::co_spawn(ex, std::move(loop), asio::detached);
  return s;
}

// Connects, starts a session's loop and waits until it reads.
asio::awaitable<std::optional<Session>> connected_session(asio::any_io_executor ex, const RelayConnection& conn,
                                                          const vesk::testing::LogCapture& logs,
                                                          std::size_t capacity = vesk::sync::RELAY_EVENT_CHANNEL_CAPACITY) {
  // Failures come back as nullopt because this is not a test body; callers must assert the result
  // before using it.
  if (!co_await conn.connect(2)) co_return std::nullopt;
  conn.reset_subscription_budget(std::nullopt);
  auto session = start_loop(ex, conn, capacity);
  // Spawning only schedules the loop. Frames pushed by the test before the loop listens could be
  // missed, so its opening log line serves as the ready signal. This needs a LogCapture that holds
  // no such line from an earlier session.
  if (!co_await eventually([&] { return logs.has_message("Starting event loop with relay-level notifications"); }))
    co_return std::nullopt;
  co_return session;
}

// Waits at most ten seconds, so an item that never comes fails the caller's assertion instead of
// hanging the test.
asio::awaitable<std::optional<RelayEvent>> next_item(Session& s) {
  auto r = co_await s.events.recv_for(10s);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

// Same scripted transport and timings in both cases; the only difference is whether the connection
// has a key to answer an authentication demand with.
RelayConnection with_keys(asio::any_io_executor ex, const std::shared_ptr<ScriptedRelay>& relay, bool keys) {
  vesk::sync::RelayConnectionEnv env;
  env.transport = relay->transport();
  env.timings = quick();
  std::optional<pn::Keys> k;
  if (keys) k = pn::Keys::generate();
  return RelayConnection::new_with_database(ex, kUrl, nullptr, k, false, true, env);
}

// The relay answers nothing by itself, so whatever the session yields comes from the pushes below.
// They are read back in push order: event, end of stored events, three notices.
TEST(EventLoop, ForwardsEverythingAndReadsNegentropyNotices) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    vesk::testing::LogCapture logs;
    auto relay = ScriptedRelay::create(scripted_relay::stay_silent);
    auto conn = on(ex, relay);
    auto started = co_await connected_session(ex, conn, logs);
    CO_ASSERT_TRUE(started);
    Session& session = *started;
    const std::string url = conn.relay_url();

    auto live = co_await conn.subscribe_filters_with_live_permit(kinds(1), std::nullopt, std::nullopt, std::nullopt);
    CO_ASSERT_TRUE(live);
    auto ev = *pn::EventBuilder(1, "hello").sign(pn::Keys::generate());
    relay->push(pn::relay_event(*live, ev));
    relay->push(pn::relay_eose(*live));
    // 11 + 400 = 411 characters, beyond the 256 that relay_text_for_log keeps. The processor must
    // get all 411 while the log line carries only the start.
    const std::string long_notice = "negentropy " + std::string(400, 'x');
    relay->push(pn::relay_notice(long_notice));
    relay->push(pn::relay_notice("unknown envelope"));
    relay->push(pn::relay_notice("Negentropy is great"));

    auto first = co_await next_item(session);
    CO_ASSERT_TRUE(first);
    auto* event = std::get_if<RelayEvent::Event>(&first->value);
    CO_ASSERT_TRUE(event);
    EXPECT_EQ(event->subscription_id, *live);
    EXPECT_EQ(event->event->id, ev.id);
    auto second = co_await next_item(session);
    CO_ASSERT_TRUE(second && std::holds_alternative<RelayEvent::Eose>(second->value));
    std::vector<std::string> notices;
    for (int i = 0; i < 3; ++i) {
      auto n = co_await next_item(session);
      CO_ASSERT_TRUE(n && std::holds_alternative<RelayEvent::Notice>(n->value));
      notices.push_back(std::get<RelayEvent::Notice>(n->value).message);
    }
    EXPECT_EQ(notices[0], long_notice);  // forwarded whole
    EXPECT_EQ(notices[2], "Negentropy is great");
    // The first negentropy notice at INFO, its field cut; the repeat at
    // DEBUG; the capitalised word is no such notice.
    EXPECT_EQ(logs.matching("INFO Relay does not support NIP-77; using REQ+EOSE relay=" + url + " notice=" +
                            long_notice.substr(0, vesk::sync::RELAY_TEXT_LOG_LIMIT))
                  .size(),
              1u);
    // The repeat is "unknown envelope": it has no negentropy word in it, yet counts as the same
    // kind of notice. `matching` is given the level in front of the text, while `count` and
    // `has_message` take the text alone.
    EXPECT_EQ(logs.matching("DEBUG Relay repeated its NIP-77 unsupported notice").size(), 1u);
    EXPECT_EQ(logs.count("Received NOTICE relay=" + url + " message=Negentropy is great"), 1u);
    EXPECT_FALSE(co_await conn.supports_negentropy());
    // A live subscription stays open after its end of stored events.
    EXPECT_TRUE(conn.holds_subscription_permit(*live));

    // A disconnection ends the loop, and every slot goes.
    EXPECT_FALSE(session.ended->load());
    relay->drop_sessions();
    // The flag is set after run_event_loop returns, so the log lines and permits below are final
    // and need no further polling.
    CO_ASSERT_TRUE(co_await eventually([&] { return session.ended->load(); }));
    auto lines = logs.messages();
    auto info = std::find(lines.begin(), lines.end(), "Relay disconnected (detected via RelayNotification)");
    CO_ASSERT_TRUE(info != lines.end());
    // The search starts at the disconnection line, not at the beginning, which also proves that
    // the end of the loop was logged after it.
    EXPECT_NE(std::find(info, lines.end(), "Notification stream ended, event loop terminated"), lines.end());
    EXPECT_FALSE(conn.holds_subscription_permit(*live));
    // A wait without a limit is fine here: the loop has returned and its sender is gone, so the
    // call cannot block on a future item.
    auto end = co_await session.events.recv();
    EXPECT_FALSE(end.has_value());  // the channel is closed
    co_await conn.client()->shutdown();
  });
}

TEST(EventLoop, ClosedSubscriptionsWithAndWithoutKeys) {
  for (bool keys : {true, false}) {
    SCOPED_TRACE(keys ? "with keys" : "without keys");
    run([keys](asio::any_io_executor ex) -> asio::awaitable<void> {
      vesk::testing::LogCapture logs;
      auto relay = ScriptedRelay::create(scripted_relay::stay_silent);
      auto conn = with_keys(ex, relay, keys);
      auto started = co_await connected_session(ex, conn, logs);
      CO_ASSERT_TRUE(started);
      Session& session = *started;
      const std::string url = conn.relay_url();
      // Two filters in one subscription, so that the count of 2 reported with the closure cannot
      // be mistaken for a count of subscriptions.
      std::vector<pn::Filter> two = kinds(1);
      two.push_back(kinds(2).front());
      auto live = co_await conn.subscribe_filters_with_live_permit(two, std::nullopt, std::nullopt, std::nullopt);
      CO_ASSERT_TRUE(live);
      // The client's own view of the relay. It is checked beside the connection's permit because a
      // subscription is recorded in both places and has to leave both.
      auto pool_relay = *conn.client()->relay(url);

      relay->push(pn::relay_closed(*live, "auth-required: authenticate first"));
      auto closed = co_await next_item(session);
      CO_ASSERT_TRUE(closed);
      auto* c = std::get_if<RelayEvent::Closed>(&closed->value);
      CO_ASSERT_TRUE(c);
      EXPECT_EQ(c->subscription_id, *live);
      // Compared with the connection's current generation: the closure must be tagged as belonging
      // to the session that is still running.
      EXPECT_EQ(c->live_generation, std::optional<std::uint64_t>(conn.current_subscription_generation()));
      EXPECT_EQ(c->live_filter_count, std::optional<std::size_t>(2));
      if (keys) {
        // Kept for the retry after authentication.
        EXPECT_TRUE(conn.holds_subscription_permit(*live));
        // That something does not happen cannot be polled for, so a wrong late removal gets 100 ms
        // to show itself before the check.
        co_await pause(100ms);
        EXPECT_TRUE(pool_relay->has_subscription(*live));
      } else {
        EXPECT_FALSE(conn.holds_subscription_permit(*live));
        // The permit must already be free when the Closed item is read, but the pool may drop its
        // entry a little later, hence the polling.
        CO_ASSERT_TRUE(co_await eventually([&] { return !pool_relay->has_subscription(*live); }));
      }
      // An authentication demand is no policy refusal.
      auto health = conn.health_tracker()->get(url);
      // A relay without any health record passes too; only a record with a policy pause fails.
      EXPECT_FALSE(health && health->policy_pause_until.has_value());

      // A closure of an id that is not live carries no generation.
      relay->push(pn::relay_closed("stranger", "error: shutting down"));
      // This id was never subscribed. The closure is still forwarded and logged, just without the
      // two live fields.
      auto other = co_await next_item(session);
      CO_ASSERT_TRUE(other);
      auto* o = std::get_if<RelayEvent::Closed>(&other->value);
      CO_ASSERT_TRUE(o);
      EXPECT_FALSE(o->live_generation.has_value());
      EXPECT_FALSE(o->live_filter_count.has_value());
      EXPECT_EQ(logs.matching("INFO Relay closed subscription relay=" + url + " message=error: shutting down").size(), 1u);
      co_await conn.client()->shutdown();
      // Shutting the client down must end the loop as well. Waiting for it keeps the detached
      // coroutine from running on into the next round.
      CO_ASSERT_TRUE(co_await eventually([&] { return session.ended->load(); }));
    });
  }
}

// The script answers each REQ with CLOSED at once, so the closure may be handled before the
// subscribe call has recorded its permit. If the closure were then simply ignored, the permit
// recorded afterwards would stay held with no subscription behind it.
TEST(EventLoop, AClosureThatOvertakesTheSubscribeStillFreesItsSlot) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    vesk::testing::LogCapture logs;
    auto relay = ScriptedRelay::create(scripted_relay::close_with("error: not today"));
    auto conn = on(ex, relay);
    auto started = co_await connected_session(ex, conn, logs);
    CO_ASSERT_TRUE(started);
    Session& session = *started;
    // Which side wins depends on scheduling, so the race is run twenty times on the same
    // connection.
    for (int i = 0; i < 20; ++i) {
      auto live = co_await conn.subscribe_filters_with_live_permit(kinds(1), std::nullopt, std::nullopt, std::nullopt);
      CO_ASSERT_TRUE(live);
      auto closed = co_await next_item(session);
      CO_ASSERT_TRUE(closed);
      auto* c = std::get_if<RelayEvent::Closed>(&closed->value);
      CO_ASSERT_TRUE(c);
      EXPECT_EQ(c->subscription_id, *live);
      // A generation is present only for closures of live ids, so this shows that the loop
      // recognised the subscription even when its CLOSED came early.
      EXPECT_TRUE(c->live_generation.has_value());
      EXPECT_FALSE(conn.holds_subscription_permit(*live));
    }
    co_await conn.client()->shutdown();
    CO_ASSERT_TRUE(co_await eventually([&] { return session.ended->load(); }));
  });
}

// Each text runs on its own relay, connection and log, because a pause left by one case would
// spoil the next.
TEST(EventLoop, ClosureTextsPauseTheRelayOnlyForPolicyAndRateLimits) {
  struct Case {
    std::string text;
    // The two kinds of pause are separate: a policy pause sits in the health record as
    // `policy_pause_until`, a rate limit is asked through `is_rate_limited`. No case sets both,
    // and the unsupported filter sets neither.
    bool policy_pause;
    bool rate_limited;
    const char* level;
  };
  // The prefix alone does not decide. "error: not a member of this relay" pauses like "blocked:"
  // and "restricted:", while the "error: shutting down" of another test is an ordinary closure.
  const std::vector<Case> cases = {
      {"blocked: you are banned", true, false, "INFO"},
      {"restricted: members only", true, false, "INFO"},
      {"error: not a member of this relay", true, false, "INFO"},
      {"unsupported filter: search", false, false, "INFO"},
      {"rate-limited: slow down", false, true, "DEBUG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    run([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      vesk::testing::LogCapture logs;
      auto relay = ScriptedRelay::create(scripted_relay::stay_silent);
      auto conn = on(ex, relay);
      auto started = co_await connected_session(ex, conn, logs);
      CO_ASSERT_TRUE(started);
      Session& session = *started;
      const std::string url = conn.relay_url();
      // A fixed id lets the test name the request in the pushed CLOSED.
      auto page = co_await conn.subscribe_filters_with_id("page", kinds(1), TransientRequestClass::HistoricPage);
      CO_ASSERT_TRUE(page);
      relay->push(pn::relay_closed("page", c.text));
      auto closed = co_await next_item(session);
      CO_ASSERT_TRUE(closed && std::holds_alternative<RelayEvent::Closed>(closed->value));
      // The companion retires the transient request the relay ended.
      CO_ASSERT_TRUE(co_await eventually([&] { return !conn.holds_subscription_permit("page"); }));
      auto health = conn.health_tracker()->get(url);
      EXPECT_EQ(health && health->policy_pause_until.has_value(), c.policy_pause);
      EXPECT_EQ(conn.health_tracker()->is_rate_limited(url), c.rate_limited);
      // The level is part of the match: a rate limit is logged at DEBUG, the other closures at
      // INFO.
      EXPECT_EQ(logs.matching(std::string(c.level) + " Relay closed subscription relay=" + url).size(), 1u);
      co_await conn.client()->shutdown();
      CO_ASSERT_TRUE(co_await eventually([&] { return session.ended->load(); }));
    });
  }
}

// Nothing reads the session's items here, so the permit and the relay's subscription must be
// released without any help from the processor.
TEST(EventLoop, CompanionClosesTransientRequestsAtTheirEndOfStoredEvents) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    vesk::testing::LogCapture logs;
    auto relay = ScriptedRelay::create(scripted_relay::stay_silent);
    auto conn = on(ex, relay);
    auto started = co_await connected_session(ex, conn, logs);
    CO_ASSERT_TRUE(started);
    Session& session = *started;
    auto page = co_await conn.subscribe_filters_with_id("page", kinds(1), TransientRequestClass::HistoricPage);
    CO_ASSERT_TRUE(page);
    // The id belongs to no subscription, yet the limit is learned: the text speaks about the whole
    // connection. It also arrives before the EOSE, so 4096 is known by the time "page" is
    // released.
    relay->push(pn::relay_closed("nothing", "rate-limited: active subscriptions exceed max size 4096"));
    relay->push(pn::relay_eose("page"));
    CO_ASSERT_TRUE(co_await eventually([&] { return !conn.holds_subscription_permit("page"); }));
    // A free permit only shows the local side. An empty list at the relay shows that the CLOSE was
    // sent and arrived.
    CO_ASSERT_TRUE(co_await eventually([&] { return relay->open().empty(); }));
    EXPECT_EQ(conn.remote_subscription_byte_limit(), std::optional<std::uint64_t>(4096));
    EXPECT_EQ(logs.count("Learned remote cumulative subscription-state limit relay=" + conn.relay_url() + " limit=4096"),
              1u);
    co_await conn.client()->shutdown();
    CO_ASSERT_TRUE(co_await eventually([&] { return session.ended->load(); }));
  });
}

TEST(EventLoop, AGoneProcessorEndsTheLoopAtTheNextEventOnly) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    vesk::testing::LogCapture logs;
    auto relay = ScriptedRelay::create(scripted_relay::stay_silent);
    auto conn = on(ex, relay);
    auto started = co_await connected_session(ex, conn, logs, 1);
    CO_ASSERT_TRUE(started);
    // Copied before the session is destroyed, since the flag is still needed afterwards.
    auto ended = started->ended;
    auto live = co_await conn.subscribe_filters_with_live_permit(kinds(1), std::nullopt, std::nullopt, std::nullopt);
    CO_ASSERT_TRUE(live);
    started.reset();  // the processor is gone
    relay->push(pn::relay_notice("hello"));
    relay->push(pn::relay_closed("stranger", "error: whatever"));
    // Frames are handled in push order, so once the closure is logged the notice before it has
    // been handled too. Neither may end the loop, although nobody can receive them.
    CO_ASSERT_TRUE(co_await eventually([&] { return logs.has_message("Relay closed subscription"); }));
    co_await pause(50ms);
    EXPECT_FALSE(ended->load());
    // The end of stored events is the first item here whose failed delivery stops the loop.
    relay->push(pn::relay_eose(*live));
    CO_ASSERT_TRUE(co_await eventually([&] { return ended->load(); }));
    EXPECT_TRUE(logs.has_message("Event sender closed, stopping event loop"));
    // The relay is still connected at this point; the permit goes because the loop ended, not
    // because of a disconnection.
    EXPECT_FALSE(conn.holds_subscription_permit(*live));
    co_await conn.client()->shutdown();
  });
}

// Both outcomes are seen through the log, and a failed authentication must leave the loop running.
TEST(EventLoop, ReportsTheOutcomeOfAuthentication) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    vesk::testing::LogCapture logs;
    auto relay = ScriptedRelay::create(scripted_relay::stay_silent);
    auto conn = with_keys(ex, relay, true);
    auto started = co_await connected_session(ex, conn, logs);
    CO_ASSERT_TRUE(started);
    Session& session = *started;
    const std::string url = conn.relay_url();
    relay->push(pn::relay_auth("first"));
    CO_ASSERT_TRUE(co_await eventually([&] { return logs.count("Authenticated to relay (NIP-42) relay=" + url) == 1; }));
    // Set before the second challenge is pushed, so that the refusal applies to it; the first one
    // was answered with success.
    relay->set_auth_answer(false, "restricted: not a member");
    relay->push(pn::relay_auth("second"));
    CO_ASSERT_TRUE(co_await eventually([&] {
      return logs.matching("WARN Authentication failed to relay (NIP-42) relay=" + url).size() == 1;
    }));
    EXPECT_FALSE(session.ended->load());
    // Ending the connection from this side is logged as "terminated", whereas a session dropped by
    // the relay is logged as "disconnected".
    co_await conn.disconnect();
    CO_ASSERT_TRUE(co_await eventually([&] { return session.ended->load(); }));
    EXPECT_TRUE(logs.has_message("Relay terminated (detected via RelayNotification)"));
    co_await conn.client()->shutdown();
  });
}

// The limit is 256 bytes. In the straddling case 255 letters plus a two-byte character make 257,
// so the cut falls back to 255. With 300 continuation bytes no character start is ever found, and
// the search stops after three steps: 256 - 3 = 253.
TEST(RelayTextForLog, CutsAtTheLimitOnACharacterBoundary) {
  using vesk::sync::relay_text_for_log;
  EXPECT_EQ(relay_text_for_log("short"), "short");
  EXPECT_EQ(relay_text_for_log(std::string(300, 'a')), std::string(256, 'a'));
  // A two-byte character straddling the limit is left out whole.
  const std::string straddling = std::string(255, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(relay_text_for_log(straddling), std::string(255, 'a'));
  // Bytes that are not UTF-8 cost at most three more.
  EXPECT_EQ(relay_text_for_log(std::string(300, '\x80')).size(), 253u);
}

}  // namespace
