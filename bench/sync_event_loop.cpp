// Events per second from our own relay (in process, over the in-memory
// pipe) through a relay connection's session event loop into its 1000-item
// channel, as a ratio to reading the pool's raw notification stream of the
// same relay in the same run. Goal: at least 0.8.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <cstdio>
#include <vector>

#include "pellam/memory_database.hpp"
#include "platform/async/channel.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/pool/in_process_transport.hpp"
#include "platform/relay/relay.hpp"
#include "platform/relay/write_policy.hpp"
#include "runner.hpp"
#include "src/sync/connection/relay_connection.hpp"

namespace {

namespace asio = boost::asio;
namespace pn = platform::nostr;
namespace pp = platform::pool;
namespace pr = platform::relay;
using Clock = std::chrono::steady_clock;

// Used in three places that must agree: the events stored, the limit in the filter, and the
// relay's filter_limit. If either limit were lower, one REQ would bring fewer events than the
// store holds.
constexpr std::size_t kEvents = 20000;
constexpr int kRounds = 5;

pn::Filter all_notes() {
  pn::Filter f;
  f.add_kind(1);
  f.with_limit(kEvents);
  return f;
}

// Shared by both measurements, so they read the same stored events over one connection.
struct Rig {
  std::shared_ptr<pr::Relay> relay;
  vesk::sync::RelayConnection conn;
};

asio::awaitable<std::shared_ptr<Rig>> make_rig(asio::any_io_executor ex) {
  auto db = std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore::make_default());
  const auto keys = pn::Keys::generate();
  for (std::size_t i = 0; i < kEvents; ++i) {
    // Content and time both change with i (1,700,000,000 up to 1,700,019,999), so the ids differ
    // and no note is taken for a duplicate of another.
    auto e = *pn::EventBuilder(1, "note " + std::to_string(i)).created_at(1'700'000'000 + i).sign(keys);
    auto saved = co_await db->save_event(e);
    (void)saved;
  }
  pr::RelayLimits limits;
  limits.filter_limit = kEvents;
  auto relay = pr::Relay::create(db, std::make_shared<pr::AcceptAllPolicy>(), limits);
  vesk::sync::RelayConnectionEnv env;
  env.transport = std::make_shared<pp::InProcessRelayTransport>(relay);
  // The transport in env leads to the relay above, so the URL serves here as the name by which
  // raw_rate and loop_rate look the relay up in the client.
  auto conn = vesk::sync::RelayConnection::new_with_database(ex, "ws://127.0.0.1:9", nullptr, std::nullopt, false,
                                                             true, env);
  auto connected = co_await conn.connect(5);
  if (!connected) std::fprintf(stderr, "connect failed: %s\n", connected.error().display().c_str());
  conn.reset_subscription_budget(std::nullopt);
  co_return std::make_shared<Rig>(Rig{relay, conn});
}

// The stored events of one REQ read straight off the pool's notifications.
asio::awaitable<double> raw_rate(const Rig& rig) {
  auto relay = *rig.conn.client()->relay(rig.conn.relay_url());
  // Taken before the REQ goes out, so that events answered quickly are not missed.
  auto stream = relay->notifications();
  // Started before the REQ in both measurements, so each rate also bears the request's round trip
  // and the relay's query.
  const auto t0 = Clock::now();
  std::vector<pn::Filter> filters(1, all_notes());
  auto id = co_await relay->subscribe(std::move(filters));
  std::size_t seen = 0;
  for (;;) {
    auto n = co_await stream.next();
    if (!n) break;
    if (std::holds_alternative<pp::Notification::Event>(n->value)) ++seen;
    auto* m = std::get_if<pp::Notification::Message>(&n->value);
    // The subscription id is not compared. That works while this is the one REQ being answered,
    // which is why main runs the measurements one after another.
    if (m && std::holds_alternative<pp::RelayEose>(m->message)) break;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  co_await relay->unsubscribe(*id);
  // Divides by what was counted, not by kEvents: 20,000 events in 0.1 s give 200,000 events/s.
  co_return static_cast<double>(seen) / secs;
}

// The same through the event loop and its channel.
asio::awaitable<double> loop_rate(const Rig& rig, asio::any_io_executor ex) {
  // The channel holds a limited number of unread items, so the rate covers the reader below as
  // well as the loop.
  auto [tx, rx] = platform::async::bounded_channel<vesk::sync::RelayEvent>(vesk::sync::RELAY_EVENT_CHANNEL_CAPACITY);
  auto conn = rig.conn;
  // The closure itself goes to co_spawn, which keeps it alive while the coroutine runs; conn and
  // tx live in the closure, not in the coroutine's frame. It is mutable because tx is moved out of
  // it.
  auto loop = [conn, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    co_await conn.run_event_loop(std::move(tx));
  };
  asio::co_spawn(ex, std::move(loop), asio::detached);
  // Let the loop open its stream before the REQ goes out.
  asio::steady_timer settle(ex, std::chrono::milliseconds(50));
  co_await settle.async_wait(asio::use_awaitable);
  auto relay = *rig.conn.client()->relay(rig.conn.relay_url());
  const auto t0 = Clock::now();
  std::vector<pn::Filter> filters(1, all_notes());
  auto id = co_await relay->subscribe(std::move(filters));
  std::size_t seen = 0;
  for (;;) {
    auto item = co_await rx.recv();
    // An empty item means the sending side is gone, so no end of stored events can follow.
    if (!item) break;
    if (std::holds_alternative<vesk::sync::RelayEvent::Event>(item->value)) ++seen;
    if (std::holds_alternative<vesk::sync::RelayEvent::Eose>(item->value)) break;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  co_await relay->unsubscribe(*id);
  co_return static_cast<double>(seen) / secs;
}

}  // namespace

int main() {
  bench::Runner runner(4);
  auto ex = runner.context().get_executor();
  auto rig = runner.run(make_rig(ex));
  double raw_best = 0, loop_best = 0;
  // The two alternate, so a slow spell on the machine tends to touch both. Each best is kept on
  // its own, and the ratio may therefore pair different rounds.
  for (int i = 0; i < kRounds; ++i) {
    raw_best = std::max(raw_best, runner.run(raw_rate(*rig)));
    loop_best = std::max(loop_best, runner.run(loop_rate(*rig, ex)));
  }
  std::printf("sync_event_loop: %zu stored events per round, best of %d rounds (%s)\n", kEvents, kRounds,
              bench::load_average().c_str());
  std::printf("  raw notification stream   %10.0f events/s\n", raw_best);
  std::printf("  event loop into channel   %10.0f events/s\n", loop_best);
  // For example, 170,000 events/s through the loop against 200,000 raw prints 0.85, which meets
  // the goal.
  std::printf("  ratio loop/raw            %10.2f (goal >= 0.80)\n", raw_best > 0 ? loop_best / raw_best : 0.0);
  // conn is a parameter, not a capture, so the coroutine's frame holds its own copy.
  runner.run([](vesk::sync::RelayConnection conn) -> asio::awaitable<void> {
    co_await conn.client()->shutdown();
  }(rig->conn));
  return 0;
}
