// Negentropy rounds of a relay connection on a scripted relay: unsupported
// answers and the mark they leave, transient failures and their cooldown,
// the round limit and the unsupported watch (each closing the relay's
// session), and four rounds at a time with results in finishing order.
#include <gtest/gtest.h>

#include "platform/async/task_group.hpp"
#include "support/faulty_store.hpp"
#include "support/log_capture.hpp"
#include "tests/src/sync/connection_rig.hpp"

namespace {

using namespace connection_rig;
using scripted_relay::ScriptedRelay;
using vesk::sync::NegentropyFailureKind;
namespace ng = platform::negentropy;

// Gives the three outcomes of a stream read one text form: no more results is "end", a failed
// round is its error text, and a finished round is its two counts, such as "need 3 have 0".
std::string text_of(const std::optional<platform::Result<ng::Summary>>& r) {
  if (!r) return "end";
  if (!*r) return (*r).error().display();
  return "need " + std::to_string((*r)->need.size()) + " have " + std::to_string((*r)->have.size());
}

vesk::sync::RelayConnectionTimings short_rounds() {
  auto t = quick();
  // Short enough for a silent relay to be given up on quickly. It shows up in the error text as
  // 0.300s.
  t.negentropy_diff_timeout = 300ms;
  // Far beyond every wait of these tests: a round that only ended when the
  // pool gave up would fail them.
  t.negentropy_reply_timeout = 120s;
  return t;
}

pn::Filter kind_filter(pn::Kind k) { return kinds(k).front(); }

// One round alone: the first result of a one-filter reconciliation.
asio::awaitable<std::optional<platform::Result<ng::Summary>>> one_round(const RelayConnection& conn, pn::Kind k) {
  // The stream is local, so it is dropped once the first result is in. The connection is taken by
  // reference, so callers have to await the call while theirs is alive.
  auto stream = conn.negentropy_sync_diff(kinds(k));
  auto first = co_await stream.next();
  co_return first;
}

// Fills the whole id with one byte, so items built with different values of b have different ids.
ng::Item item(std::uint64_t t, std::uint8_t b) {
  ng::Item i;
  i.created_at = t;
  i.id.fill(b);
  return i;
}

TEST(NegentropyFailures, ClassifiedByTheirWords) {
  struct Case {
    std::string_view text;
    NegentropyFailureKind kind;
  };
  // Letter case doesn't matter, and the telling words may stand anywhere in the text. Whatever
  // isn't recognised, the empty text included, counts as transient, so an unclear answer doesn't
  // rule the relay out for good.
  const Case cases[] = {
      {"NEG-ERR: NOT SUPPORTED", NegentropyFailureKind::Unsupported},
      {"blocked: unsupported message", NegentropyFailureKind::Unsupported},
      {"NOTICE: relay is not supporting NIP-77", NegentropyFailureKind::Unsupported},
      {"NEG-ERR: too many queries", NegentropyFailureKind::Transient},
      {"Negentropy diff timed out after 15.000s", NegentropyFailureKind::Transient},
      {"", NegentropyFailureKind::Transient},
  };
  for (const auto& c : cases) EXPECT_EQ(vesk::sync::classify_negentropy_failure(c.text), c.kind) << c.text;
}

TEST(NegentropyRounds, ReconcileWithoutALocalStoreAgainstAnEmptyInventory) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    vesk::testing::LogCapture logs;
    auto relay = ScriptedRelay::create();
    std::vector<ng::Item> at_relay;
    at_relay.push_back(item(10, 1));
    at_relay.push_back(item(20, 2));
    at_relay.push_back(item(30, 3));
    relay->set_neg_items(at_relay);
    auto conn = on(ex, relay, short_rounds());
    CO_ASSERT_TRUE(co_await conn.connect(2));
    conn.reset_subscription_budget(std::nullopt);
    CO_ASSERT_TRUE(co_await conn.supports_negentropy());
    auto r = co_await one_round(conn, 1);
    // With no local store all 3 of the relay's items are missing here, so need is 3. There is
    // nothing the relay lacks, so have is 0.
    EXPECT_EQ(text_of(r), "need 3 have 0");
    EXPECT_EQ(logs.count("Negentropy diff completed (dry run) relay=" + conn.relay_url() +
                         " local_count=0 remote_count=3"),
              1u);
    // The session is closed and the round's slot and permit are back.
    CO_ASSERT_TRUE(co_await eventually([&] { return relay->open_neg().empty() && relay->neg_opens().size() == 1; }));
    EXPECT_TRUE(conn.try_acquire_subscription_slot());
    co_await conn.client()->shutdown();
  });
}

TEST(NegentropyRounds, UnsupportedAnswersMarkTheRelayForGood) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    vesk::testing::LogCapture logs;
    auto relay = ScriptedRelay::create();
    auto conn = on(ex, relay, short_rounds());
    CO_ASSERT_TRUE(co_await conn.connect(2));
    conn.reset_subscription_budget(std::nullopt);
    const std::string url = conn.relay_url();

    // Two rounds at the relay: one is told "unsupported", the other waits on
    // a silent relay and gives up as soon as the mark is set.
    relay->set_neg_script([](const pn::ClientNegOpen& open) -> std::optional<std::vector<std::string>> {
      if (open.filter.to_json().find("\"kinds\":[1]") != std::string::npos)
        return std::vector<std::string>(1, pn::relay_neg_err(open.subscription_id, "unsupported: no negentropy here"));
      return std::vector<std::string>{};
    });
    std::vector<pn::Filter> two;
    // The silent round is put first on purpose. Its result still comes second, since results
    // arrive as rounds finish and not in the order of the filters.
    two.push_back(kind_filter(2));
    two.push_back(kind_filter(1));
    auto stream = conn.negentropy_sync_diff(two);
    auto first = co_await stream.next();
    auto second = co_await stream.next();
    EXPECT_EQ(text_of(first), "NEG-ERR: unsupported: no negentropy here");
    // The wording shows that the mark ended this round. Had it run into its own limit of 300ms,
    // the text would speak of a timeout.
    EXPECT_EQ(text_of(second), "Relay " + url + " was marked as not supporting NIP-77 by a concurrent sync");
    EXPECT_EQ(text_of(co_await stream.next()), "end");
    EXPECT_EQ(logs.count("Relay does not support NIP-77; using REQ+EOSE relay=" + url), 1u);
    // The mark is logged once as news; the end of the other round is logged as a repeat and not as
    // a second discovery.
    EXPECT_EQ(logs.count("Relay repeated its NIP-77 unsupported response relay=" + url), 1u);
    // Neither session stays open at the relay.
    CO_ASSERT_TRUE(co_await eventually([&] { return relay->neg_opens().size() == 2 && relay->open_neg().empty(); }));

    // From now on nothing is tried, also after a reconnection.
    co_await conn.disconnect();
    // Both a new connection and a new session follow, so the mark is shown to outlast either.
    CO_ASSERT_TRUE(co_await conn.connect(2));
    conn.reset_subscription_budget(std::nullopt);
    EXPECT_FALSE(co_await conn.supports_negentropy());
    EXPECT_EQ(text_of(co_await one_round(conn, 3)),
              "Negentropy skipped for " + url + ": cooldown active or relay marked unsupported");
    // One line comes from supports_negentropy() and one from the skipped round, so each makes the
    // check for itself.
    EXPECT_EQ(logs.count("Skipping negentropy - relay confirmed not to support NIP-77"), 2u);
    EXPECT_EQ(relay->neg_opens().size(), 2u);
    // An unsupported answer sets the mark but isn't counted as a transient failure, which has its
    // own count and cooldown.
    EXPECT_EQ(conn.negentropy_failures(), 0u);
    co_await conn.client()->shutdown();
  });
}

TEST(NegentropyRounds, TransientFailuresStartOneCooldownAndSuccessResetsIt) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    vesk::testing::LogCapture logs;
    auto relay = ScriptedRelay::create();
    auto conn = on(ex, relay, short_rounds());
    CO_ASSERT_TRUE(co_await conn.connect(2));
    conn.reset_subscription_budget(std::nullopt);
    const std::string url = conn.relay_url();

    // A silent relay: the round ends at its limit, closes the session and
    // starts the first cooldown.
    relay->set_neg_script([](const pn::ClientNegOpen&) { return std::optional(std::vector<std::string>{}); });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(co_await one_round(conn, 1)), "Negentropy diff timed out after 0.300s");
    // The bound lies below the 120s reply timeout, so a round that ended only when the pool gave
    // up would fail here, while a slow machine has plenty of room.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
    EXPECT_EQ(logs.count("Transient negentropy failure, pausing NIP-77 and falling back to REQ+EOSE relay=" + url +
                         " error=Negentropy diff timed out after 0.300s cooldown_secs=60"),
              1u);
    CO_ASSERT_TRUE(co_await eventually([&] { return relay->neg_opens().size() == 1 && relay->open_neg().empty(); }));
    EXPECT_EQ(conn.negentropy_failures(), 1u);
    // Kept so that the value can be compared after the next failure, to show that the end of the
    // cooldown didn't move.
    const auto until = conn.negentropy_cooldown_until();
    CO_ASSERT_TRUE(until.has_value());

    // During the cooldown rounds are skipped, and a failure recorded then
    // neither counts nor lengthens it.
    EXPECT_EQ(text_of(co_await one_round(conn, 1)),
              "Negentropy skipped for " + url + ": cooldown active or relay marked unsupported");
    EXPECT_EQ(logs.count("Skipping negentropy - transient-failure cooldown active"), 1u);
    // An empty return says that no new cooldown was started. A caller can tell from it whether its
    // failure was the one that began the pause.
    EXPECT_FALSE(conn.record_negentropy_transient_failure().has_value());
    EXPECT_EQ(conn.negentropy_failures(), 1u);
    EXPECT_EQ(conn.negentropy_cooldown_until(), until);

    // A success clears the count and the cooldown. The round gets through
    // the cooldown only by calling the reconciliation itself, as a job
    // that already holds its slot does.
    relay->set_neg_script(nullptr);
    auto slot = co_await conn.acquire_subscription_slots(1);
    CO_ASSERT_TRUE(slot);
    auto pool_relay = *conn.client()->relay(url);
    // The empty list is the local inventory, passed in directly. The slot is the caller's and has
    // to be held before the call.
    auto ok = co_await conn.run_negentropy_diff_with_timeout(pool_relay, kind_filter(1), {}, *slot, 5000ms);
    EXPECT_TRUE(ok);
    EXPECT_EQ(conn.negentropy_failures(), 0u);
    EXPECT_FALSE(conn.negentropy_cooldown_until().has_value());
    // The 60 seconds are those of a first failure, so the success did reset the count. The
    // cooldown started here is also still running further down, where the next failure is logged
    // as falling within it.
    auto again = conn.record_negentropy_transient_failure();
    EXPECT_EQ(again, std::optional(std::chrono::seconds(60)));

    // "too many queries" also paces the session's queries, which keeps
    // negentropy off until the next session.
    conn.reset_subscription_budget(std::nullopt);
    // An answer that is an error but not an unsupported one: it is classified as transient and so
    // doesn't mark the relay for good.
    relay->set_neg_script([](const pn::ClientNegOpen& open) {
      return std::optional(std::vector<std::string>(1, pn::relay_neg_err(open.subscription_id, "too many queries")));
    });
    auto slot2 = co_await conn.acquire_subscription_slots(1);
    CO_ASSERT_TRUE(slot2);
    auto limited = co_await conn.run_negentropy_diff_with_timeout(pool_relay, kind_filter(1), {}, *slot2, 5000ms);
    CO_ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().display(), "NEG-ERR: too many queries");
    EXPECT_TRUE(conn.paced_fallback_noticed());
    EXPECT_EQ(logs.count("Negentropy diff failed during existing cooldown relay=" + url), 1u);
    EXPECT_FALSE(co_await conn.supports_negentropy());
    // The cooldown is active at this point too, yet the reason logged is the query-rate one, so
    // that check comes first.
    EXPECT_EQ(logs.count("Skipping negentropy - query-rate budget was exhausted this session"), 1u);
    co_await conn.client()->shutdown();
  });
}

TEST(NegentropyRounds, FourRunAtOnceAndResultsComeAsTheyFinish) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto relay = ScriptedRelay::create();
    auto t = quick();
    // Long enough that no round reaches its limit while the test holds the answers back.
    t.negentropy_diff_timeout = 60s;
    auto conn = on(ex, relay, t);
    CO_ASSERT_TRUE(co_await conn.connect(2));
    conn.reset_subscription_budget(std::nullopt);
    relay->set_neg_script([](const pn::ClientNegOpen&) { return std::optional(std::vector<std::string>{}); });
    // The relay answers a session when the test says so.
    auto answer = [&](const pn::ClientNegOpen& open) {
      auto session = ng::ServerSession::open({});
      relay->push(pn::relay_neg_msg(open.subscription_id, *session->answer(open.initial_message)));
    };
    std::vector<pn::Filter> five;
    for (int k = 1; k <= 5; ++k) five.push_back(kind_filter(k));
    auto stream = conn.negentropy_sync_diff(five);

    auto results = std::make_shared<std::vector<std::string>>();
    auto reader = [&stream, results]() -> asio::awaitable<void> {
      for (;;) {
        auto r = co_await stream.next();
        if (!r) co_return;
        results->push_back(text_of(r));
      }
    };
    asio::co_spawn(ex, reader, asio::detached);
    CO_ASSERT_TRUE(co_await eventually([&] { return relay->neg_opens().size() == 4; }));
    // The wait above ends as soon as the fourth session is seen. The pause gives a fifth one time
    // to appear if the limit of four didn't hold.
    co_await pause(100ms);
    EXPECT_EQ(relay->neg_opens().size(), 4u);
    // The third to start finishes first; the fifth filter starts then.
    const auto opens = relay->neg_opens();
    answer(opens[2]);
    CO_ASSERT_TRUE(co_await eventually([&] { return relay->neg_opens().size() == 5; }));
    // One finished round made room for one new one. The three still waiting have delivered
    // nothing.
    EXPECT_EQ(results->size(), 1u);
    EXPECT_EQ(relay->neg_opens()[4].filter.to_json(), kind_filter(5).to_json());
    // Five sessions were opened in total but at most four at once, so the finished one was closed
    // before the fifth opened.
    EXPECT_LE(relay->peak_open_neg(), 4u);
    for (const auto& open : relay->neg_opens()) {
      // The third session has had its answer already and is over, so it is left out.
      if (open.subscription_id != opens[2].subscription_id) answer(open);
    }
    CO_ASSERT_TRUE(co_await eventually([&] { return results->size() == 5; }));
    for (const auto& r : *results) EXPECT_EQ(r, "need 0 have 0");
    co_await conn.client()->shutdown();
  });
}

TEST(NegentropyRounds, DroppingTheStreamClosesTheRelaysSessions) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto relay = ScriptedRelay::create();
    auto t = quick();
    t.negentropy_diff_timeout = 120s;  // only the drop can end these rounds in time
    auto conn = on(ex, relay, t);
    CO_ASSERT_TRUE(co_await conn.connect(2));
    conn.reset_subscription_budget(std::nullopt);
    relay->set_neg_script([](const pn::ClientNegOpen&) { return std::optional(std::vector<std::string>{}); });
    std::vector<pn::Filter> two;
    two.push_back(kind_filter(1));
    two.push_back(kind_filter(2));
    {
      platform::async::TaskGroup consumer(ex);
      auto pull = [conn, two]() -> asio::awaitable<void> {
        // The stream lives in the coroutine's frame, so cancelling the coroutine destroys the
        // stream. That drop is what has to close the sessions.
        auto stream = conn.negentropy_sync_diff(two);
        auto r = co_await stream.next();
        (void)r;
      };
      consumer.spawn("consumer", std::move(pull));
      // Both sessions have to be open before the shutdown, or the check for an empty list would
      // pass without anything having been closed.
      CO_ASSERT_TRUE(co_await eventually([&] { return relay->open_neg().size() == 2; }));
      co_await consumer.shutdown();
    }
    CO_ASSERT_TRUE(co_await eventually([&] { return relay->open_neg().empty(); }));
    // The slot is polled for as well, because the rounds may give it back a little after the relay
    // has seen the sessions close.
    CO_ASSERT_TRUE(co_await eventually([&] { return static_cast<bool>(conn.try_acquire_subscription_slot()); }));
    co_await conn.client()->shutdown();
  });
}

TEST(NegentropyRounds, LocalInventoryFailuresEndTheRoundWithoutACooldown) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto relay = ScriptedRelay::create();
    auto store = std::make_shared<vesk::testing::FaultyStore>();
    // Makes the store's queries fail, so the round breaks off while it loads the local inventory.
    store->fail_queries = true;
    vesk::sync::RelayConnectionEnv env;
    env.transport = relay->transport();
    env.timings = short_rounds();
    auto conn = RelayConnection::new_with_database(ex, kUrl, store, std::nullopt, false, true, env);
    CO_ASSERT_TRUE(co_await conn.connect(2));
    conn.reset_subscription_budget(std::nullopt);
    EXPECT_EQ(text_of(co_await one_round(conn, 1)), "Failed to load local negentropy inventory: disk gone");
    // The fault lies with the local disk and not with the relay, so it doesn't count against the
    // relay and no cooldown follows.
    EXPECT_EQ(conn.negentropy_failures(), 0u);
    // The inventory is loaded before the session is opened, so the relay sees nothing of a round
    // that fails there.
    EXPECT_TRUE(relay->neg_opens().empty());
    co_await conn.client()->shutdown();
  });
}

}  // namespace
