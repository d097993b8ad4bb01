// Live groups against our own server, which allows five subscriptions (three
// usable): sets open all or nothing, a replacement that does not fit puts
// the previous coverage back under new ids, and a set that must wait for a
// slot a transient request holds gives up after its bounded wait instead of
// blocking its caller.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mutex>
#include <set>

#include "platform/async/runtime.hpp"
#include "platform/nostr/keys.hpp"
#include "src/sync/connection/relay_connection.hpp"
#include "support/co_assert.hpp"
#include "support/log_capture.hpp"
#include "support/server_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using vesk::sync::ConnectAttemptOutcome;
using vesk::sync::RelayConnection;
using vesk::sync::TransientRequestClass;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;
namespace asio = boost::asio;
namespace pn = platform::nostr;
namespace pp = platform::pool;
using Groups = std::vector<std::vector<pn::Filter>>;

void run(std::function<asio::awaitable<void>(asio::any_io_executor)> body) {
  platform::async::Runtime rt(4);
  auto ex = rt.executor();
  rt.block_on([&]() -> asio::awaitable<void> { co_await body(ex); }());
}

asio::awaitable<bool> eventually(std::function<bool()> pred) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  auto ex = co_await asio::this_coro::executor;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    asio::steady_timer t(ex, 20ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

std::vector<pn::Filter> kinds(pn::Kind k) {
  pn::Filter f;
  f.add_kind(k);
  return std::vector<pn::Filter>(1, f);
}

// Braced lists inside coroutine bodies trip g++ 12, hence the pack.
template <class... K>
Groups groups_of(K... ks) {
  Groups out;
  (out.push_back(kinds(static_cast<pn::Kind>(ks))), ...);
  return out;
}

std::multiset<std::string> texts(const Groups& groups) {
  std::multiset<std::string> out;
  for (const auto& g : groups)
    for (const auto& f : g) out.insert(f.to_json());
  return out;
}

// What the server answered, by subscription id.
struct Answers {
  std::mutex mu;
  std::set<std::string> eose;      // guarded by mu
  std::vector<std::string> closed;  // guarded by mu
  bool has_eose(const std::vector<std::string>& ids) {
    std::lock_guard lk(mu);
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return eose.contains(id); });
  }
};

asio::awaitable<void> collect(pp::NotificationStream stream, std::shared_ptr<Answers> answers) {
  for (;;) {
    auto n = co_await stream.next();
    if (!n || std::holds_alternative<pp::Notification::Shutdown>(n->value)) co_return;
    auto* m = std::get_if<pp::Notification::Message>(&n->value);
    if (!m) continue;
    std::lock_guard lk(answers->mu);
    if (auto* e = std::get_if<pp::RelayEose>(&m->message)) answers->eose.insert(e->subscription_id);
    if (auto* c = std::get_if<pp::RelayClosed>(&m->message)) answers->closed.push_back(c->subscription_id + ": " + c->message);
  }
}

TEST(LiveGroupsAgainstOurServer, SetsOpenAllOrNothingAndReplacementsRestoreCoverage) {
  ServerProcess server;
  ServerOptions options;
  options.env = {{"VESK_TEST", "1"},
                 {"VESK_DATABASE_BACKEND", "memory"},
                 {"VESK_SYNC_ALLOW_NON_GLOBAL_TARGETS", "true"},
                 {"VESK_RELAY_MAX_SUBSCRIPTIONS", "5"}};
  ASSERT_TRUE(server.start(options)) << server.output();
  run([&server](asio::any_io_executor ex) -> asio::awaitable<void> {
    vesk::testing::LogCapture logs;
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port());
    vesk::sync::RelayConnectionEnv env;
    env.timings.live_reservation_wait = 500ms;
    env.timings.background_query_spacing = 1ms;
    auto conn = RelayConnection::new_with_database(ex, url, nullptr, pn::Keys::generate(), true, true, env);
    auto outcome = co_await conn.attempt_connection(5, false);
    auto* ok = std::get_if<ConnectAttemptOutcome::Connected>(&outcome.value);
    CO_ASSERT_TRUE(ok);
    conn.reset_subscription_budget(ok->hints.max_subscriptions);
    CO_ASSERT_EQ(conn.usable_slots(), 3u);
    auto answers = std::make_shared<Answers>();
    asio::co_spawn(ex, collect(conn.client()->notifications(), answers), asio::detached);

    auto first = co_await conn.subscribe_live_filter_groups(groups_of(30617, 30618));
    CO_ASSERT_TRUE_MSG(first, first.error().display());
    CO_ASSERT_TRUE(co_await eventually([&] { return answers->has_eose(*first); }));
    const auto before = texts(conn.live_filter_groups());

    // Four groups do not fit three slots: nothing of them is sent, and the
    // two groups before are live again under new ids.
    auto too_big = co_await conn.replace_live_filter_groups(groups_of(1, 7, 1617, 1621));
    CO_ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().display(),
              "Live replacement failed; previous coverage restored: Live subscription set exceeds budget for " + url);
    EXPECT_EQ(texts(conn.live_filter_groups()), before);
    auto restored = conn.live_subscription_groups();
    CO_ASSERT_EQ(restored.size(), 2u);
    std::vector<std::string> restored_ids;
    for (const auto& g : restored) {
      EXPECT_FALSE(std::find(first->begin(), first->end(), g.subscription_id) != first->end());
      restored_ids.push_back(g.subscription_id);
    }
    CO_ASSERT_TRUE(co_await eventually([&] { return answers->has_eose(restored_ids); }));

    // A historic page holds the third slot until someone releases it. A set
    // of three then waits for it only briefly, and the previous two come
    // back.
    auto page = co_await conn.subscribe_filters_with_id("history-1", kinds(1617), TransientRequestClass::HistoricPage);
    CO_ASSERT_TRUE_MSG(page, page.error().display());
    // The pool closes it at its end of stored events; its slot stays taken
    // until the request is released.
    auto pool_relay = *conn.client()->relay(url);
    CO_ASSERT_TRUE(co_await eventually([&] { return !pool_relay->has_subscription("history-1"); }));
    EXPECT_TRUE(conn.holds_subscription_permit("history-1"));
    const auto t0 = std::chrono::steady_clock::now();
    auto blocked = co_await conn.replace_live_filter_groups(groups_of(1, 7, 1621));
    CO_ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().display(),
              "Live replacement failed; previous coverage restored: Live subscription set exceeds budget for " + url);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(logs.count("Live coverage does not fit the per-connection budget; deferring historic work relay=" + url +
                         " requested_live_slots=3"),
              1u);
    EXPECT_EQ(texts(conn.live_filter_groups()), before);

    conn.release_transient_req_permit("history-1");
    auto replaced = co_await conn.replace_live_filter_groups(groups_of(1, 7, 1621));
    CO_ASSERT_TRUE_MSG(replaced, replaced.error().display());
    CO_ASSERT_EQ(replaced->size(), 3u);
    EXPECT_EQ(texts(conn.live_filter_groups()), texts(groups_of(1, 7, 1621)));
    CO_ASSERT_TRUE(co_await eventually([&] { return answers->has_eose(*replaced); }));
    auto fourth = co_await conn.subscribe_live_filter_groups(groups_of(30617));
    CO_ASSERT_FALSE(fourth);
    EXPECT_EQ(fourth.error().display(), "Live subscription set exceeds budget for " + url);

    // The server never had to refuse a subscription for their number.
    {
      std::lock_guard lk(answers->mu);
      EXPECT_TRUE(answers->closed.empty()) << ::testing::PrintToString(answers->closed);
    }
    co_await conn.unsubscribe_all();
    EXPECT_TRUE(conn.live_filter_groups().empty());
    EXPECT_TRUE(conn.try_acquire_subscription_slot());
    co_await conn.client()->shutdown();
  });
  EXPECT_EQ(server.stop(), 0) << server.output();
}

}  // namespace
