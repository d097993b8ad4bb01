// The minimum-churn live extension through a real connection to our own
// server, which allows five subscriptions (three usable). A transport over
// the real one records every text the connection sends and can hold some of
// them back, as a peer that reads slowly or not at all: so a CLOSE or REQ
// can miss its deadline while the session itself stays up.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mutex>
#include <set>

#include "platform/async/runtime.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/pool/websocket_transport.hpp"
#include "src/sync/connection/relay_connection.hpp"
#include "src/sync/manager/sync_manager.hpp"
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

constexpr auto kStep = 1000ms;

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

pn::Filter kind(int k) {
  pn::Filter f;
  f.add_kind(static_cast<pn::Kind>(k));
  return f;
}

// One group per kind. Braced lists inside coroutine bodies trip g++ 12,
// hence the pack.
template <class... K>
Groups groups_of(K... ks) {
  Groups out;
  (out.push_back(std::vector<pn::Filter>(1, kind(static_cast<int>(ks)))), ...);
  return out;
}

// One group of `n` kinds from `first` on.
std::vector<pn::Filter> kinds_from(int first, int n) {
  std::vector<pn::Filter> out;
  for (int i = 0; i < n; ++i) out.push_back(kind(first + i));
  return out;
}

std::multiset<std::string> texts(const Groups& groups) {
  std::multiset<std::string> out;
  for (const auto& g : groups)
    for (const auto& f : g) out.insert(f.to_json());
  return out;
}

// ---- the transport

// What the connection sent, and which texts are held back: for `hold_for`,
// or until the session is torn down when that is zero.
struct Outgoing {
  std::mutex mu;
  std::vector<std::string> sent;                 // guarded by mu
  std::function<bool(const std::string&)> hold;  // guarded by mu
  std::chrono::milliseconds hold_for{0};         // guarded by mu

  void set_hold(std::function<bool(const std::string&)> pick, std::chrono::milliseconds d) {
    std::lock_guard lk(mu);
    hold = std::move(pick);
    hold_for = d;
  }
  // The texts sent from `from` on that start with `prefix`.
  std::vector<std::string> since(std::size_t from, std::string_view prefix) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (std::size_t i = from; i < sent.size(); ++i)
      if (sent[i].starts_with(prefix)) out.push_back(sent[i]);
    return out;
  }
  std::size_t size() {
    std::lock_guard lk(mu);
    return sent.size();
  }
};

std::string close_text(const std::string& id) { return "[\"CLOSE\",\"" + id + "\"]"; }

class HoldingConnection final : public pp::WsConnection {
 public:
  HoldingConnection(std::unique_ptr<pp::WsConnection> inner, std::shared_ptr<Outgoing> out)
      : inner_(std::move(inner)), out_(std::move(out)) {}
  asio::any_io_executor executor() override { return inner_->executor(); }
  asio::awaitable<platform::Result<void>> send(pp::WsMessage msg) override {
    if (msg.type == pp::WsMessage::Type::Text) {
      bool held = false;
      std::chrono::milliseconds d{0};
      {
        std::lock_guard lk(out_->mu);
        held = out_->hold && out_->hold(msg.data);
        d = out_->hold_for;
      }
      if (held) {
        asio::steady_timer t(executor(), d.count() > 0 ? std::chrono::milliseconds(d) : std::chrono::hours(1));
        timer_ = &t;
        boost::system::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        timer_ = nullptr;
        if (aborted_) co_return platform::fail("aborted", platform::ErrorKind::Closed);
      }
      std::lock_guard lk(out_->mu);
      out_->sent.push_back(msg.data);
    }
    auto r = co_await inner_->send(std::move(msg));
    co_return r;
  }
  asio::awaitable<platform::Result<std::optional<pp::WsMessage>>> receive() override {
    auto r = co_await inner_->receive();
    co_return r;
  }
  std::optional<pp::CloseFrame> closed_by_peer() const override { return inner_->closed_by_peer(); }
  void abort() override {
    aborted_ = true;
    if (timer_) timer_->cancel();
    inner_->abort();
  }

 private:
  std::unique_ptr<pp::WsConnection> inner_;
  std::shared_ptr<Outgoing> out_;
  // Both only on the connection's executor.
  asio::steady_timer* timer_ = nullptr;
  bool aborted_ = false;
};

class HoldingTransport final : public pp::Transport {
 public:
  explicit HoldingTransport(std::shared_ptr<Outgoing> out)
      : inner_(pp::WebSocketTransport::create_default()), out_(std::move(out)) {}
  bool support_ping() const override { return inner_->support_ping(); }
  asio::awaitable<platform::Result<std::unique_ptr<pp::WsConnection>>> connect(
      asio::any_io_executor executor, const pp::WsUrl& url, const pp::ConnectOptions& options) override {
    auto c = co_await inner_->connect(executor, url, options);
    if (!c) co_return platform::fail(std::move(c).error());
    std::unique_ptr<pp::WsConnection> wrapped = std::make_unique<HoldingConnection>(std::move(*c), out_);
    co_return wrapped;
  }

 private:
  std::shared_ptr<pp::Transport> inner_;
  std::shared_ptr<Outgoing> out_;
};

// ---- the server and a connection to it

ServerOptions server_options() {
  ServerOptions o;
  o.env = {{"VESK_TEST", "1"},
           {"VESK_DATABASE_BACKEND", "memory"},
           {"VESK_SYNC_ALLOW_NON_GLOBAL_TARGETS", "true"},
           {"VESK_RELAY_MAX_SUBSCRIPTIONS", "5"}};
  return o;
}

std::string url_of(const ServerProcess& server) { return "ws://127.0.0.1:" + std::to_string(server.port()); }

struct Link {
  std::optional<RelayConnection> conn;
  std::shared_ptr<Outgoing> out = std::make_shared<Outgoing>();
};

// Connected with the server's advertised budget; `link.conn` stays empty
// when that failed.
asio::awaitable<void> connect(asio::any_io_executor ex, const std::string& url, Link& link) {
  vesk::sync::RelayConnectionEnv env;
  env.transport = std::make_shared<HoldingTransport>(link.out);
  env.timings.live_reservation_wait = 300ms;
  env.timings.background_query_spacing = 1ms;
  env.timings.manager_step_limit = kStep;
  auto conn = RelayConnection::new_with_database(ex, url, nullptr, pn::Keys::generate(), true, true, env);
  auto outcome = co_await conn.attempt_connection(5, false);
  auto* ok = std::get_if<ConnectAttemptOutcome::Connected>(&outcome.value);
  if (!ok) co_return;
  conn.reset_subscription_budget(ok->hints.max_subscriptions);
  link.conn = conn;
}

// The live groups as (id, filter texts), for looking ids up by content.
std::map<std::string, std::string> live_by_text(const RelayConnection& conn) {
  std::map<std::string, std::string> out;
  for (const auto& g : conn.live_subscription_groups()) {
    std::string key;
    for (const auto& f : g.filters) key += f.to_json();
    out[key] = g.subscription_id;
  }
  return out;
}

TEST(MinimumChurnExtension, ChecksTheBudgetsBeforeAnythingIsClosed) {
  ServerProcess server;
  ASSERT_TRUE(server.start(server_options())) << server.output();
  run([&server](asio::any_io_executor ex) -> asio::awaitable<void> {
    vesk::testing::LogCapture logs;
    const std::string url = url_of(server);
    Link link;
    co_await connect(ex, url, link);
    CO_ASSERT_TRUE(link.conn);
    auto& conn = *link.conn;
    CO_ASSERT_EQ(conn.usable_slots(), 3u);
    const std::vector<std::string> no_auxiliary;

    // What is live already is no change: no CLOSE, no REQ, no line.
    auto first = co_await conn.subscribe_live_filter_groups(groups_of(1, 2));
    CO_ASSERT_TRUE_MSG(first, first.error().display());
    std::size_t mark = link.out->size();
    auto same = co_await conn.extend_live_filter_groups_minimally(groups_of(2, 1), no_auxiliary);
    CO_ASSERT_TRUE_MSG(same, same.error().display());
    EXPECT_TRUE(same->empty());
    EXPECT_EQ(link.out->size(), mark);
    EXPECT_EQ(logs.count("Extended core live coverage with minimum churn"), 0u);

    // Under a learned limit the projected set plus the headroom must fit:
    // one byte short fails with nothing closed, exactly enough goes ahead.
    Groups desired = groups_of(3);
    std::set<std::string> none;
    auto plan = vesk::sync::plan_live_tail_extension(conn.live_subscription_groups(), none, desired, 10);
    CO_ASSERT_EQ(plan.retired_groups.size(), 2u);
    std::uint64_t projected = 0;
    for (const auto& g : plan.replacement_groups) projected += vesk::sync::req_size(g);
    const std::uint64_t enough = projected + vesk::sync::SUBSCRIPTION_BYTE_HEADROOM;
    conn.record_subscription_byte_limit("error: active subscriptions exceed max size " + std::to_string(enough - 1));
    auto over = co_await conn.extend_live_filter_groups_minimally(desired, no_auxiliary);
    CO_ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(),
              "Minimum-churn live extension exceeds the learned subscription-state limit for " + url);
    EXPECT_EQ(link.out->size(), mark);
    conn.record_subscription_byte_limit("error: active subscriptions exceed max size " + std::to_string(enough));
    auto fits = co_await conn.extend_live_filter_groups_minimally(desired, no_auxiliary);
    CO_ASSERT_TRUE_MSG(fits, fits.error().display());
    CO_ASSERT_EQ(fits->size(), 1u);
    EXPECT_EQ(texts(conn.live_filter_groups()), texts(groups_of(1, 2, 3)));
    EXPECT_EQ(link.out->since(mark, "[\"CLOSE\"").size(), 2u);
    EXPECT_EQ(link.out->since(mark, "[\"REQ\"").size(), 1u);
    conn.record_subscription_byte_limit("error: active subscriptions exceed max size 0");

    // Full groups are never retired: one new filter beside three full
    // groups needs a fourth slot, and fails before any CLOSE.
    co_await conn.unsubscribe_all();
    Groups full;
    full.push_back(kinds_from(100, 10));
    full.push_back(kinds_from(200, 10));
    full.push_back(kinds_from(300, 10));
    auto opened = co_await conn.subscribe_live_filter_groups(full);
    CO_ASSERT_TRUE_MSG(opened, opened.error().display());
    mark = link.out->size();
    auto short_one = co_await conn.extend_live_filter_groups_minimally(groups_of(7), no_auxiliary);
    CO_ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error().display(), "Minimum-churn live extension needs 4 of 3 usable slots for " + url);
    EXPECT_EQ(link.out->size(), mark);
    EXPECT_EQ(texts(conn.live_filter_groups()), texts(full));
    co_await conn.client()->shutdown();
  });
  EXPECT_EQ(server.stop(), 0) << server.output();
}

TEST(MinimumChurnExtension, ACloseMissingItsDeadlineMidTailReopensExactlyWhatWasClosed) {
  ServerProcess server;
  ASSERT_TRUE(server.start(server_options())) << server.output();
  run([&server](asio::any_io_executor ex) -> asio::awaitable<void> {
    vesk::testing::LogCapture logs;
    const std::string url = url_of(server);
    Link link;
    co_await connect(ex, url, link);
    CO_ASSERT_TRUE(link.conn);
    auto& conn = *link.conn;
    auto opened = co_await conn.subscribe_live_filter_groups(groups_of(1, 2, 3));
    CO_ASSERT_TRUE_MSG(opened, opened.error().display());
    const std::string first = (*opened)[0], second = (*opened)[1], third = (*opened)[2];

    // One more filter repacks all three into one group: the plan retires
    // [1], [2], [3] in that order. The CLOSE of [2] is held past its
    // deadline (then let go, so what follows it can be sent).
    const std::string held = close_text(second);
    link.out->set_hold([held](const std::string& text) { return text == held; }, kStep + 300ms);
    const std::size_t mark = link.out->size();
    const std::vector<std::string> no_auxiliary;
    auto failed = co_await conn.extend_live_filter_groups_minimally(groups_of(4), no_auxiliary);
    CO_ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "Minimum-churn CLOSE failed; prior tail restored: " + second +
                                            ": CLOSE timed out after 1000 ms");
    EXPECT_EQ(logs.count("Relay operation timed out under the sync manager lock step=live CLOSE relay=" + url), 1u);

    // [1] is open again under a new id; [2] and [3] were never given up;
    // [4] was never asked for.
    auto live = live_by_text(conn);
    EXPECT_EQ(texts(conn.live_filter_groups()), texts(groups_of(1, 2, 3)));
    CO_ASSERT_TRUE(live.contains(kind(1).to_json()));
    EXPECT_NE(live[kind(1).to_json()], first);
    EXPECT_EQ(live[kind(2).to_json()], second);
    EXPECT_EQ(live[kind(3).to_json()], third);
    EXPECT_TRUE(co_await eventually([&] { return link.out->since(mark, "[\"CLOSE\"").size() == 2; }));
    auto closes = link.out->since(mark, "[\"CLOSE\"");
    EXPECT_EQ(closes[0], close_text(first));
    EXPECT_EQ(closes[1], held);
    auto reqs = link.out->since(mark, "[\"REQ\"");
    CO_ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].find(live[kind(1).to_json()]), std::string::npos);
    EXPECT_NE(reqs[0].find(kind(1).to_json()), std::string::npos);
    EXPECT_EQ(reqs[0].find("[4]"), std::string::npos);
    co_await conn.client()->shutdown();
  });
  EXPECT_EQ(server.stop(), 0) << server.output();
}

TEST(MinimumChurnExtension, AFailedReplacementReopensTheWholeTail) {
  ServerProcess server;
  ASSERT_TRUE(server.start(server_options())) << server.output();
  run([&server](asio::any_io_executor ex) -> asio::awaitable<void> {
    const std::string url = url_of(server);
    Link link;
    co_await connect(ex, url, link);
    CO_ASSERT_TRUE(link.conn);
    auto& conn = *link.conn;
    auto opened = co_await conn.subscribe_live_filter_groups(groups_of(1));
    CO_ASSERT_TRUE_MSG(opened, opened.error().display());

    // A historic page keeps one of the three slots. Twenty-five new filters
    // with [1] make three groups: the slot count allows them once [1] is
    // closed, but only two slots come free, and the bounded wait for the
    // third runs out.
    auto page = co_await conn.subscribe_filters_with_id("history-1", std::vector<pn::Filter>(1, kind(1617)),
                                                        TransientRequestClass::HistoricPage);
    CO_ASSERT_TRUE_MSG(page, page.error().display());
    // The pool closes it at its end of stored events; its slot stays taken.
    auto pool_relay = *conn.client()->relay(url);
    CO_ASSERT_TRUE(co_await eventually([&] { return !pool_relay->has_subscription("history-1"); }));
    CO_ASSERT_TRUE(co_await eventually([&] { return link.out->since(0, close_text("history-1")).size() == 1; }));
    EXPECT_TRUE(conn.holds_subscription_permit("history-1"));
    const std::size_t mark = link.out->size();
    Groups desired;
    desired.push_back(kinds_from(100, 25));
    const std::vector<std::string> no_auxiliary;
    auto failed = co_await conn.extend_live_filter_groups_minimally(desired, no_auxiliary);
    CO_ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(),
              "Minimum-churn live extension failed; prior tail restored: Live subscription set exceeds budget for " + url);
    EXPECT_EQ(texts(conn.live_filter_groups()), texts(groups_of(1)));
    auto live = conn.live_subscription_groups();
    CO_ASSERT_EQ(live.size(), 1u);
    EXPECT_NE(live[0].subscription_id, (*opened)[0]);
    auto closes = link.out->since(mark, "[\"CLOSE\"");
    CO_ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0], close_text((*opened)[0]));
    auto reqs = link.out->since(mark, "[\"REQ\"");
    CO_ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].find(live[0].subscription_id), std::string::npos);
    conn.release_transient_req_permit("history-1");
    co_await conn.client()->shutdown();
  });
  EXPECT_EQ(server.stop(), 0) << server.output();
}

// Through the manager: auxiliary descendant subscriptions stay, and the
// success line counts the plan.
TEST(MinimumChurnExtension, SyncLiveLeavesTheAuxiliaryTierAlone) {
  ServerProcess server;
  ASSERT_TRUE(server.start(server_options())) << server.output();
  run([&server](asio::any_io_executor ex) -> asio::awaitable<void> {
    vesk::testing::LogCapture logs;
    const std::string url = url_of(server);
    Link link;
    co_await connect(ex, url, link);
    CO_ASSERT_TRUE(link.conn);
    auto& conn = *link.conn;
    auto opened = co_await conn.subscribe_live_filter_groups(groups_of(1, 2, 3));
    CO_ASSERT_TRUE_MSG(opened, opened.error().display());
    const std::string auxiliary = (*opened)[0];

    vesk::sync::SyncManager::Args args;
    args.config.sync_allow_non_global_targets = true;
    auto made = vesk::sync::SyncManager::create(std::move(args));
    CO_ASSERT_TRUE(made);
    auto& m = **made;
    m.connections.emplace(url, conn);
    m.descendant_live_coverage[url].subscriptions.push_back(auxiliary);

    const std::size_t mark = link.out->size();
    std::vector<pn::Filter> filters(1, kind(4));
    auto extended = co_await m.sync_live(url, filters);
    CO_ASSERT_TRUE_MSG(extended, extended.error().display());
    CO_ASSERT_EQ(extended->size(), 1u);
    auto closes = link.out->since(mark, "[\"CLOSE\"");
    CO_ASSERT_EQ(closes.size(), 2u);
    EXPECT_EQ(closes[0], close_text((*opened)[1]));
    EXPECT_EQ(closes[1], close_text((*opened)[2]));
    EXPECT_TRUE(conn.holds_subscription_permit(auxiliary));
    EXPECT_EQ(logs.count("Extended core live coverage with minimum churn relay=" + url +
                         " new_filter_count=1 preserved_group_count=1 retired_group_count=2"
                         " replacement_group_count=1 released_slot_count=1 additional_slot_count=0"),
              1u);
    // The new group asks for new events only.
    auto live = conn.live_subscription_groups();
    CO_ASSERT_EQ(live.size(), 2u);
    for (const auto& g : live) {
      if (g.subscription_id == auxiliary) continue;
      EXPECT_EQ(g.subscription_id, (*extended)[0]);
      std::vector<std::string> got;
      for (const auto& f : g.filters) got.push_back(f.to_json());
      std::vector<std::string> want;
      want.push_back(kind(2).to_json());
      want.push_back(kind(3).to_json());
      auto k4 = kind(4);
      k4.with_limit(0);
      want.push_back(k4.to_json());
      EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), std::multiset<std::string>(want.begin(), want.end()));
    }
    co_await conn.client()->shutdown();
  });
  EXPECT_EQ(server.stop(), 0) << server.output();
}

// The session steps the manager fills: a fresh start subscribes the
// announcement filter live and then asks for its history; a quick reconnect
// subscribes the complete live set of what the relay had confirmed.
TEST(MinimumChurnExtension, SessionStepsSubscribeTheirLiveSets) {
  ServerProcess server;
  ASSERT_TRUE(server.start(server_options())) << server.output();
  run([&server](asio::any_io_executor ex) -> asio::awaitable<void> {
    const std::string url = url_of(server);
    Link link;
    co_await connect(ex, url, link);
    CO_ASSERT_TRUE(link.conn);
    auto& conn = *link.conn;
    vesk::sync::SyncManager::Args args;
    args.config.sync_allow_non_global_targets = true;
    auto made = vesk::sync::SyncManager::create(std::move(args));
    CO_ASSERT_TRUE(made);
    auto& m = **made;
    m.connections.emplace(url, conn);
    auto histories = std::make_shared<std::vector<std::optional<std::uint64_t>>>();
    m.steps.sync_generic_history = [histories](vesk::sync::SyncManager&, std::string,
                                               std::optional<std::uint64_t> since) -> asio::awaitable<void> {
      histories->push_back(since);
      co_return;
    };

    co_await m.steps.start_announcement_sync(m, url);
    auto announcement = vesk::sync::build_announcement_filter(std::nullopt);
    announcement.with_limit(0);
    Groups expected;
    expected.push_back(std::vector<pn::Filter>(1, announcement));
    EXPECT_EQ(texts(conn.live_filter_groups()), texts(expected));
    CO_ASSERT_EQ(histories->size(), 1u);
    EXPECT_FALSE((*histories)[0]);

    // After the session ended nothing is live; the reconnect brings back
    // the announcement filter and the essential filters of what was
    // confirmed, each asking for new events only.
    co_await conn.unsubscribe_all();
    vesk::sync::RepoCoordinates full;
    full.insert("30617:" + std::string(64, 'a') + ":repo");
    {
      auto guard = co_await m.relay_states->lock.write();
      m.relay_states->value[url].full_repos = full;
    }
    const bool fitted = co_await m.steps.resume_live_coverage(m, url, 30);
    EXPECT_TRUE(fitted);
    Groups complete;
    std::vector<pn::Filter> all(1, announcement);
    const vesk::sync::RepoCoordinates no_repos;
    const vesk::sync::RootEventIds no_roots;
    for (auto f : vesk::sync::build_essential_live_filters(full, no_repos, no_roots, std::nullopt)) {
      f.with_limit(0);
      all.push_back(f);
    }
    complete.push_back(all);
    EXPECT_EQ(texts(conn.live_filter_groups()), texts(complete));
    co_await conn.client()->shutdown();
  });
  EXPECT_EQ(server.stop(), 0) << server.output();
}

// A peer that stops reading mid-extension: the CLOSE and then the restoring
// REQ each fail by their deadline, both failures are named, and the call
// returns, so the manager's lock is not held for longer than that.
TEST(MinimumChurnExtension, APeerThatStopsReadingFailsByDeadlineAndTheManagerGoesOn) {
  ServerProcess server;
  ASSERT_TRUE(server.start(server_options())) << server.output();
  run([&server](asio::any_io_executor ex) -> asio::awaitable<void> {
    vesk::testing::LogCapture logs;
    const std::string url = url_of(server);
    Link link;
    co_await connect(ex, url, link);
    CO_ASSERT_TRUE(link.conn);
    auto& conn = *link.conn;
    auto opened = co_await conn.subscribe_live_filter_groups(groups_of(1, 2, 3));
    CO_ASSERT_TRUE_MSG(opened, opened.error().display());

    vesk::sync::SyncManager::Args args;
    args.config.sync_allow_non_global_targets = true;
    auto made = vesk::sync::SyncManager::create(std::move(args));
    CO_ASSERT_TRUE(made);
    auto shared = std::make_shared<vesk::sync::SharedSyncManager>(std::move(*made));
    {
      auto m = co_await shared->lock("test");
      m->connections.emplace(url, conn);
    }

    // From the CLOSE of the second group on nothing more is read.
    const std::string stop_at = close_text((*opened)[1]);
    auto stopped = std::make_shared<bool>(false);
    link.out->set_hold(
        [stop_at, stopped](const std::string& text) {
          if (text == stop_at) *stopped = true;
          return *stopped;
        },
        0ms);
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<platform::Result<std::vector<std::string>>> result;
    {
      auto m = co_await shared->lock("test");
      std::vector<pn::Filter> filters(1, kind(4));
      auto r = co_await m->sync_live(url, filters);
      result = std::move(r);
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    CO_ASSERT_TRUE(result);
    CO_ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().display(), "Minimum-churn CLOSE failed (" + (*opened)[1] +
                                             ": CLOSE timed out after 1000 ms); prior tail restoration failed (Live "
                                             "REQ on " +
                                             url + " timed out after 1000 ms)");
    EXPECT_GE(took, 2 * kStep);
    EXPECT_LT(took, 2 * kStep + 1500ms);
    EXPECT_EQ(logs.matching("WARN Relay operation timed out under the sync manager lock").size(), 2u);
    EXPECT_EQ(logs.matching("ERROR Failed to create complete live subscription set relay=" + url).size(), 1u);

    // The manager is free again at once.
    const auto t1 = std::chrono::steady_clock::now();
    {
      auto m = co_await shared->lock("test");
      std::vector<pn::Filter> none;
      auto nothing = co_await m->sync_live(url, none);
      EXPECT_TRUE(nothing);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 100ms);
    co_await conn.client()->shutdown();
  });
  EXPECT_EQ(server.stop(), 0) << server.output();
}

}  // namespace
