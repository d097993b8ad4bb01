// Reconciliation, one-shot fetches and the session event loop against our
// own servers on loopback: a server holding 2000 events is reconciled
// against a local store holding 1000 of them and then fetched whole, and a
// private-mode server is read with the keys of a member and without keys.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "pellam/memory_database.hpp"
#include "platform/async/runtime.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/sync/connection/relay_connection.hpp"
#include "support/co_assert.hpp"
#include "support/log_capture.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using vesk::sync::ConnectAttemptOutcome;
using vesk::sync::RelayConnection;
using vesk::sync::RelayEvent;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;
namespace asio = boost::asio;
namespace pn = platform::nostr;

// Drives one coroutine body to its end on a runtime of four threads. The body gets the executor so
// that it can spawn work that runs beside it.
void run(std::function<asio::awaitable<void>(asio::any_io_executor)> body) {
  platform::async::Runtime rt(4);
  auto ex = rt.executor();
  // The wrapper lambda holds `body` and `ex` by reference, which is sound because block_on returns
  // only once the coroutine has finished.
  rt.block_on([&]() -> asio::awaitable<void> { co_await body(ex); }());
}

// The predicate is tested before the deadline, so a condition that already holds returns at once
// and one that comes true during the last sleep still counts. Waiting on a timer instead of
// sleeping leaves the runtime's threads free for the work being waited for.
asio::awaitable<bool> eventually(std::function<bool()> pred) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto ex = co_await asio::this_coro::executor;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    asio::steady_timer t(ex, 20ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

ServerOptions options_with(std::map<std::string, std::string> env) {
  ServerOptions o;
  o.env = {{"VESK_TEST", "1"},
           {"VESK_DATABASE_BACKEND", "memory"},
           {"VESK_SYNC_ALLOW_NON_GLOBAL_TARGETS", "true"},
           {"VESK_USER_INDEX_RELAYS", ""},
           {"VESK_SYNC_PLUS_FALLBACK_RELAYS", ""}};
  // Assignment through operator[] lets a caller's entry replace a default of the same name; insert
  // would keep the default.
  for (auto& [k, v] : env) o.env[k] = v;
  return o;
}

std::string relay_url(const ServerProcess& server) { return "ws://127.0.0.1:" + std::to_string(server.port()); }

// The filter carries no limit of its own, so how much one query returns is left to the server's
// settings.
pn::Filter lists() {
  pn::Filter f;
  f.add_kind(10317);
  return f;
}

// Kind-10317 lists, one per author (it is replaceable), published over
// several connections, each within the server's per-connection event rate.
std::vector<pn::Event> publish_lists(unsigned short port, std::size_t count) {
  std::vector<pn::Event> events;
  // A fresh key per event keeps one list from replacing another. Timestamps rise by one second per
  // index, so events[0] is the oldest and the last element the newest, an order the fetch checks
  // rely on.
  for (std::size_t i = 0; i < count; ++i)
    events.push_back(*pn::EventBuilder(10317, "").created_at(1'700'000'000 + i).sign(pn::Keys::generate()));
  constexpr std::size_t per_connection = 50;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> accepted{0};
  constexpr std::size_t workers = 8;
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      // Worker w takes every eighth batch of 50: worker 1 publishes 50 to 99, then 450 to 499, and
      // so on. For 2000 events that makes 40 batches, five per worker, each on a connection of its
      // own. No two workers share an index, so only the counter has to be atomic.
      for (std::size_t start = w * per_connection; start < events.size(); start += workers * per_connection) {
        vesk::testing::RelayClient client(port);
        for (std::size_t i = start; i < std::min(events.size(), start + per_connection); ++i)
          if (client.publish(events[i]).first) ++accepted;
      }
    });
  }
  for (auto& t : threads) t.join();
  // ASSERT macros need a function returning void, so a shortfall is recorded here and the events
  // are returned all the same.
  EXPECT_EQ(accepted.load(), count);
  return events;
}

TEST(RelayConnectionSyncAgainstOurServer, ReconcilesAgainstTheLocalStoreAndFetchesEverything) {
  ServerProcess server;
  ASSERT_TRUE(server.start(options_with({{"VESK_RELAY_FILTER_LIMIT", "5000"}}))) << server.output();
  const auto events = publish_lists(server.port(), 2000);
  run([&server, &events](asio::any_io_executor ex) -> asio::awaitable<void> {
    vesk::testing::LogCapture logs;
    auto local = std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore::make_default());
    // Even indexes 0 to 1998 go into the local store, 1000 events; the 1000 odd ones are what the
    // diff has to report.
    for (std::size_t i = 0; i < events.size(); i += 2) {
      auto saved = co_await local->save_event(events[i]);
      CO_ASSERT_TRUE(saved);
    }
    const std::string url = relay_url(server);
    auto conn = RelayConnection::new_with_database(ex, url, local, std::nullopt, true, true);
    auto outcome = co_await conn.attempt_connection(5, false);
    auto* ok = std::get_if<ConnectAttemptOutcome::Connected>(&outcome.value);
    // get_if gives null for any other outcome, so this check must come before `ok` is
    // dereferenced.
    CO_ASSERT_TRUE(ok);
    conn.reset_subscription_budget(ok->hints.max_subscriptions);
    CO_ASSERT_TRUE(co_await conn.supports_negentropy());

    // The relay has every event; we lack every second one.
    std::vector<pn::Filter> filters(1, lists());
    auto diff = conn.negentropy_sync_diff(filters);
    auto round = co_await diff.next();
    // Two separate checks: the outer optional says that a round was produced, the inner result
    // whether that round succeeded.
    CO_ASSERT_TRUE(round.has_value());
    CO_ASSERT_TRUE_MSG(*round, round->error().display());
    EXPECT_EQ((*round)->need.size(), 1000u);
    // Nothing is on our side alone, since each locally saved event was first published to the
    // server.
    EXPECT_TRUE((*round)->have.empty());
    std::set<std::string> missing;
    for (const auto& id : (*round)->need) missing.insert(platform::negentropy::id_hex(id));
    for (std::size_t i = 1; i < events.size(); i += 2) EXPECT_TRUE(missing.contains(events[i].id.hex()));
    auto done = co_await diff.next();
    EXPECT_FALSE(done.has_value());
    // Both numbers count differences, not store sizes: the local store holds 1000 events, yet
    // local_count is 0.
    EXPECT_EQ(logs.count("Negentropy diff completed (dry run) relay=" + url + " local_count=0 remote_count=1000"), 1u);

    // One fetch brings all 2000, newest first.
    auto fetched = co_await conn.fetch_events(lists(), 30'000ms);
    CO_ASSERT_TRUE_MSG(fetched, fetched.error().display());
    CO_ASSERT_EQ(fetched->size(), 2000u);
    EXPECT_EQ(fetched->front().id, events.back().id);
    EXPECT_EQ(fetched->back().id, events.front().id);
    EXPECT_TRUE(std::is_sorted(fetched->begin(), fetched->end(), pn::EventOrder{}));
    // A fetch that ends at its time limit closes its subscription: the
    // session can still open as many as before.
    auto cut = co_await conn.fetch_events(lists(), 1ms);
    // The test counts on 2000 events taking longer than 1 ms to arrive; a partial result must come
    // back as an error, not as a short list.
    CO_ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().display(), "Failed to fetch events from " + url + ": timed out before complete EOSE");
    std::vector<std::string> ids;
    for (std::uint32_t i = 0; i < conn.usable_slots(); ++i) {
      auto sub = co_await conn.subscribe_filters_with_live_permit(std::vector<pn::Filter>(1, lists()), std::nullopt,
                                                                  std::nullopt, std::nullopt);
      CO_ASSERT_TRUE_MSG(sub, sub.error().display());
      ids.push_back(*sub);
    }
    co_await conn.unsubscribe_all();
    co_await conn.client()->shutdown();
  });
  EXPECT_EQ(server.stop(), 0) << server.output();
}

// A listening loopback socket for the server to adopt, so that its service
// address (which NIP-42 events must name) is known before it starts.
int listening_socket(unsigned short& port) {
  // With SOCK_CLOEXEC the descriptor would not survive an exec by itself, which is why the test
  // also names it in keep_fds.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  // The port is still zero here, so the kernel picks a free one. On failure `port` is left
  // unchanged and the caller sees -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) return -1;
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // getsockname reports the chosen port in network byte order.
  port = ntohs(sa.sin_port);
  return fd;
}

TEST(RelayConnectionSyncAgainstOurServer, PrivateModeWithAndWithoutAMembersKeys) {
  ServerProcess server;
  const auto member = pn::Keys::generate();
  unsigned short port = 0;
  const int fd = listening_socket(port);
  ASSERT_GE(fd, 0);
  auto options = options_with({{"VESK_PRIVATE_MODE", "true"},
                               {"VESK_PRIVATE_MEMBERS", pn::encode_npub(member.public_key())},
                               {"VESK_TEST_LISTENER_FD", std::to_string(fd)},
                               {"VESK_DOMAIN", "127.0.0.1:" + std::to_string(port)}});
  options.keep_fds = {fd};
  // The result is kept instead of asserted at once, because a failing ASSERT returns from the test
  // and would skip the close below.
  const bool started = server.start(options);
  ::close(fd);  // the server has its own copy
  ASSERT_TRUE(started) << server.output();
  for (bool keys : {true, false}) {
    SCOPED_TRACE(keys ? "member keys" : "no keys");
    run([&server, &member, keys](asio::any_io_executor ex) -> asio::awaitable<void> {
      vesk::testing::LogCapture logs;
      const std::string url = relay_url(server);
      std::optional<pn::Keys> k;
      if (keys) k = member;
      auto conn = RelayConnection::new_with_database(ex, url, nullptr, k, true, true);
      auto outcome = co_await conn.attempt_connection(5, true);
      auto* ok = std::get_if<ConnectAttemptOutcome::Connected>(&outcome.value);
      CO_ASSERT_TRUE(ok);
      conn.reset_subscription_budget(ok->hints.max_subscriptions);
      auto pool_relay = *conn.client()->relay(url);
      // Authentication completes some time after the connection does; a member's request sent
      // before that could be refused like a stranger's.
      if (keys) CO_ASSERT_TRUE(co_await eventually([&] { return pool_relay->is_authenticated(); }));

      auto [tx, rx] = platform::async::bounded_channel<RelayEvent>(vesk::sync::RELAY_EVENT_CHANNEL_CAPACITY);
      // Shared ownership, because the detached loop may still write the flag after a failed check
      // has ended this body.
      auto ended = std::make_shared<std::atomic<bool>>(false);
      // The closure owns its connection handle and the sending end. co_spawn takes the closure
      // over and keeps it alive while the coroutine runs, so the captures stay valid.
      auto loop = [conn, tx = std::move(tx), ended]() mutable -> asio::awaitable<void> {
        co_await conn.run_event_loop(std::move(tx));
        *ended = true;
      };
      asio::co_spawn(ex, std::move(loop), asio::detached);
      // Subscribing earlier could let the server's answer pass before the loop listens for it.
      CO_ASSERT_TRUE(co_await eventually([&] { return logs.has_message("Starting event loop with relay-level notifications"); }));

      auto live = co_await conn.subscribe_filters_with_live_permit(std::vector<pn::Filter>(1, lists()), std::nullopt,
                                                                   std::nullopt, std::nullopt);
      // This holds without keys too: sending the request succeeds, and the refusal arrives later
      // as an event.
      CO_ASSERT_TRUE_MSG(live, live.error().display());
      // The first event decides the case. No lists were published to this server, so a member gets
      // the end of stored events with no event ahead of it.
      auto item = co_await rx.recv_for(20s);
      CO_ASSERT_TRUE(item);
      auto fetched = co_await conn.fetch_events(lists(), 10'000ms);
      if (keys) {
        // A member reads: the live subscription's end of stored events
        // arrives, and so does the fetch's result.
        EXPECT_TRUE(std::holds_alternative<RelayEvent::Eose>(item->value));
        // The end of stored events does not end a live subscription, so its slot stays taken.
        EXPECT_TRUE(conn.holds_subscription_permit(*live));
        // This tests success, not content: the fetched list may be empty.
        EXPECT_TRUE(fetched) << (fetched ? std::string() : fetched.error().display());
      } else {
        // Without keys the server refuses to be read: the closure releases
        // the live slot, the companion retires the subscription, and the
        // fetch fails with the server's text at once.
        auto* closed = std::get_if<RelayEvent::Closed>(&item->value);
        CO_ASSERT_TRUE(closed);
        EXPECT_EQ(closed->message, "auth-required: authenticate before reading");
        EXPECT_TRUE(closed->live_generation.has_value());
        // The slot is already free when the closure is delivered, whereas the pool drops the
        // subscription on its own time and has to be polled for.
        EXPECT_FALSE(conn.holds_subscription_permit(*live));
        CO_ASSERT_TRUE(co_await eventually([&] { return !pool_relay->has_subscription(*live); }));
        CO_ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error().display(), "Failed to fetch events from " + url +
                                                 ": relay closed the subscription: auth-required: "
                                                 "authenticate before reading");
      }
      co_await conn.disconnect();
      // Disconnecting is what makes run_event_loop return; waiting for the flag keeps the checks
      // below from racing with the loop.
      CO_ASSERT_TRUE(co_await eventually([&] { return ended->load(); }));
      // For the member this shows that the slot held until now was given back when the session
      // ended.
      EXPECT_FALSE(conn.holds_subscription_permit(*live));
      co_await conn.client()->shutdown();
    });
  }
  EXPECT_EQ(server.stop(), 0) << server.output();
}

}  // namespace
