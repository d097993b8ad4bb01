// Historic sync costs. Hydration: 10,000 stored events of our own relay (in
// process, over the in-memory pipe) fetched by a history job through one
// reconciliation and its exact-id REQs of 300, against one plain REQ of the
// same events, both to their last end of stored events through the
// connection's session event loop; goal at most 1.5x. Paging: counting
// 100,000 events with PaginationState::record_event against the filter
// match alone; goal at most 1.2x.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include "pellam/memory_database.hpp"
#include "platform/async/channel.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/pool/in_process_transport.hpp"
#include "platform/relay/relay.hpp"
#include "platform/relay/write_policy.hpp"
#include "runner.hpp"
#include "src/sync/history/history_jobs.hpp"
#include "src/sync/history/pagination.hpp"
#include "src/sync/manager/sync_manager.hpp"

namespace {

namespace asio = boost::asio;
namespace pn = platform::nostr;
namespace pp = platform::pool;
namespace pr = platform::relay;
namespace vs = vesk::sync;
using Clock = std::chrono::steady_clock;

// The events stored, the filter's limit and the relay's filter_limit all take this value, so one
// REQ can bring the whole set; hydration also waits for this many events.
constexpr std::size_t kEvents = 10'000;
constexpr std::size_t kPagingEvents = 100'000;
constexpr int kRounds = 5;
constexpr std::size_t kPage = 500;

pn::Filter all_notes() {
  pn::Filter f;
  f.add_kind(1);
  f.with_limit(kEvents);
  return f;
}

// What the session's event loop delivered since the last reset.
struct Counts {
  std::atomic<std::size_t> events{0};
  std::atomic<std::size_t> eoses{0};
  void reset() {
    events = 0;
    eoses = 0;
  }
};

struct Rig {
  std::shared_ptr<pr::Relay> relay;
  vs::RelayConnection conn;
  std::shared_ptr<Counts> counts;
};

// Keeps emptying the channel so that the event loop is not held up by a full one. Items come out
// in order, so by the time an end of stored events is counted, the events queued ahead of it are
// counted too. Ends when the sending side is gone.
asio::awaitable<void> drain(platform::async::Receiver<vs::RelayEvent> rx, std::shared_ptr<Counts> counts) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) co_return;
    if (std::holds_alternative<vs::RelayEvent::Event>(item->value)) ++counts->events;
    if (std::holds_alternative<vs::RelayEvent::Eose>(item->value)) ++counts->eoses;
  }
}

// Takes conn by value so that the detached coroutine owns it. Spawning conn.run_event_loop
// directly from make_rig would leave it working on a local that is gone once make_rig returns.
asio::awaitable<void> run_loop(vs::RelayConnection conn, platform::async::Sender<vs::RelayEvent> tx) {
  co_await conn.run_event_loop(std::move(tx));
}

asio::awaitable<std::shared_ptr<Rig>> make_rig(asio::any_io_executor ex) {
  auto db = std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore::make_default());
  const auto keys = pn::Keys::generate();
  for (std::size_t i = 0; i < kEvents; ++i) {
    auto e = *pn::EventBuilder(1, "note " + std::to_string(i)).created_at(1'700'000'000 + i).sign(keys);
    auto saved = co_await db->save_event(e);
    (void)saved;
  }
  pr::RelayLimits limits;
  limits.filter_limit = kEvents;
  auto relay = pr::Relay::create(db, std::make_shared<pr::AcceptAllPolicy>(), limits);
  vs::RelayConnectionEnv env;
  env.transport = std::make_shared<pp::InProcessRelayTransport>(relay);
  // With no spacing between background queries, the hydration time holds work and not deliberate
  // waiting.
  env.timings.background_query_spacing = std::chrono::milliseconds(0);
  auto conn = vs::RelayConnection::new_with_database(ex, "ws://127.0.0.1:9", nullptr, std::nullopt, false, true, env);
  auto connected = co_await conn.connect(5);
  if (!connected) std::fprintf(stderr, "connect failed: %s\n", connected.error().display().c_str());
  conn.reset_subscription_budget(std::nullopt);
  auto counts = std::make_shared<Counts>();
  auto [tx, rx] = platform::async::bounded_channel<vs::RelayEvent>(vs::RELAY_EVENT_CHANNEL_CAPACITY);
  // One loop and one drain serve all the rounds. Both are started before the pause below, so they
  // are running when the first REQ is sent.
  asio::co_spawn(ex, run_loop(conn, std::move(tx)), asio::detached);
  asio::co_spawn(ex, drain(std::move(rx), counts), asio::detached);
  asio::steady_timer settle(ex, std::chrono::milliseconds(50));
  co_await settle.async_wait(asio::use_awaitable);
  co_return std::make_shared<Rig>(Rig{relay, conn, counts});
}

// Polls every 200 microseconds, so a measured time can run over by about one interval, in both
// measurements alike. A condition that already holds returns at once. done is held by reference
// and must outlive the wait, which is why callers keep it in a named local.
asio::awaitable<void> until(const std::function<bool()>& done) {
  auto ex = co_await asio::this_coro::executor;
  while (!done()) {
    asio::steady_timer t(ex, std::chrono::microseconds(200));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// One plain REQ of every event, to its end of stored events.
asio::awaitable<double> plain_fetch(std::shared_ptr<Rig> rig) {
  // Cleared before the REQ is sent; an end left over from the previous run would satisfy the wait
  // below immediately.
  rig->counts->reset();
  const auto t0 = Clock::now();
  std::vector<pn::Filter> filters{all_notes()};
  std::optional<std::string> id = pn::random_hex32();
  std::optional<vs::SessionPermit> none;
  std::optional<vs::TransientRequestClass> cls = vs::TransientRequestClass::HistoricPage;
  auto sent = co_await rig->conn.subscribe_filters_with_live_permit(std::move(filters), std::move(id), std::move(none), cls);
  if (!sent) std::fprintf(stderr, "REQ failed: %s\n", sent.error().display().c_str());
  auto counts = rig->counts;
  // One REQ has one end of stored events, and drain has counted its events by then.
  std::function<bool()> ended = [counts] { return counts->eoses.load() >= 1; };
  co_await until(ended);
  co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A history job: reconciliation against an empty local store, then the
// hydration REQs, to the end of stored events of each.
asio::awaitable<double> hydration(std::shared_ptr<Rig> rig, std::size_t& requests) {
  rig->counts->reset();
  // Made anew for each run, so the batch read back after the job holds this run's subscriptions
  // alone.
  auto pending = std::make_shared<vs::RwLocked<vs::PendingBatches>>();
  {
    auto guard = co_await pending->lock.write();
    vs::PendingBatch batch;
    // Must equal the job's batch_id below, and the batch must be in place before the job runs,
    // since the job records its subscriptions there.
    batch.batch_id = 1;
    pending->value[rig->conn.relay_url()].push_back(std::move(batch));
  }
  // The connection was made without a database, so each round finds all 10,000 events missing and
  // fetches them again. In id REQs of 300 that is 34 requests: 33 full ones for 9,900 events and
  // one for the last 100.
  vs::HistoryJob job{.relay = rig->conn.relay_url(),
                     .subscription_id = pn::random_hex32(),
                     .connection = rig->conn,
                     .filters = {all_notes()},
                     .groups = std::nullopt,
                     .health = vs::RelayHealthTracker::with_defaults(),
                     .pending_batches = pending,
                     .purgatory = nullptr,
                     .rejected_index = nullptr,
                     .batch_id = 1,
                     .allow_negentropy = true,
                     .wait_out_pauses = false};
  // The clock starts after the batch and job are built, so it covers the reconciliation, the REQs
  // and the delivery of their events.
  const auto t0 = Clock::now();
  std::optional<std::string> error;
  co_await job.run(error);
  if (error) std::fprintf(stderr, "hydration failed: %s\n", error->c_str());
  {
    auto guard = co_await pending->lock.read();
    // Read once the job has returned. The drain merely counts and takes nothing off the batch, so
    // the size is the number of REQs whose ends are still to be awaited or already counted.
    requests = pending->value[rig->conn.relay_url()].front().subscriptions.size();
  }
  auto counts = rig->counts;
  const std::size_t expected = requests;
  // Both counts are needed: the ends show that the REQs were answered, and the events show that
  // the whole set arrived. With no subscriptions recorded, the first test alone would pass at
  // once.
  std::function<bool()> ended = [counts, expected] {
    return counts->eoses.load() >= expected && counts->events.load() >= kEvents;
  };
  co_await until(ended);
  co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Compares recording with bare matching over the same events in memory, with no relay involved.
// The events are filled in by hand and not signed, as neither loop needs a signature.
void paging_bench() {
  const auto keys = pn::Keys::generate();
  std::vector<pn::Event> events;
  events.reserve(kPagingEvents);
  for (std::size_t i = 0; i < kPagingEvents; ++i) {
    pn::Event e;
    e.kind = i % 3 == 0 ? 1 : 7;
    e.created_at = 1'700'000'000 + i;
    e.pubkey = keys.public_key();
    // Writes i into the first eight id bytes, lowest byte first, so that ids differ and seen_ids
    // meets no repeat within a page. For i = 258 the bytes begin 2, 1, 0.
    for (std::size_t b = 0; b < 8; ++b) e.id.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
    e.tags = {{"a", "30617:" + keys.public_key().hex() + ":repo"}};
    events.push_back(std::move(e));
  }
  pn::Filter filter;
  // Accepts both kinds made above and their shared tag, so all the events match and record_event
  // does its full work for each.
  filter.add_kind(1).add_kind(7).add_tag('a', "30617:" + keys.public_key().hex() + ":repo");
  double match_best = 1e9, record_best = 1e9;
  // Gathers results from both loops and is printed at the end, so that the compiler cannot drop
  // the work being timed.
  std::size_t sink = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    for (const auto& e : events) sink += filter.match(e) ? 1 : 0;
    match_best = std::min(match_best, std::chrono::duration<double>(Clock::now() - t0).count());
    // A fresh state per round, built outside the timed part. It has one filter, hence
    // filters_state[0] below.
    auto state = vs::PaginationState::create({filter});
    t0 = Clock::now();
    // Pages as a relay with a limit of 500 sends them: the next page keeps
    // the state's storage, as next_page does.
    for (std::size_t i = 0; i < events.size(); ++i) {
      // True at 0, 500, 1,000 and so on, 200 times in all. The turn of a page is inside the timed
      // loop, so its clearing counts towards record_event's figure.
      if (i % kPage == 0) {
        // Adds the finished page before it is zeroed; at i = 0 this adds nothing. The last page
        // has no turn after it and is added once the loop is over.
        sink += state.filters_state[0].received;
        state.filters_state[0].seen_ids.clear();
        state.filters_state[0].received = 0;
      }
      state.record_event(events[i]);
    }
    record_best = std::min(record_best, std::chrono::duration<double>(Clock::now() - t0).count());
    sink += state.filters_state[0].received;
  }
  std::printf("sync_history paging: %zu events in pages of %zu, best of %d rounds (%s)\n", kPagingEvents, kPage, kRounds,
              bench::load_average().c_str());
  std::printf("  Filter::match alone        %10.2f ms\n", match_best * 1e3);
  std::printf("  record_event               %10.2f ms\n", record_best * 1e3);
  std::printf("  ratio record/match         %10.2f (goal <= 1.20)   [%zu]\n", record_best / match_best, sink % 10);
}

}  // namespace

int main() {
  // Runs before the runner and the relay exist, so their threads cannot disturb its timing.
  paging_bench();
  bench::Runner runner(4);
  auto ex = runner.context().get_executor();
  auto rig = runner.run(make_rig(ex));
  double plain_best = 1e9, hydrate_best = 1e9;
  std::size_t requests = 0;
  // The two share one connection and one set of counters, so they must take turns. requests is
  // overwritten each time, and the report shows the last round's number.
  for (int i = 0; i < kRounds; ++i) {
    plain_best = std::min(plain_best, runner.run(plain_fetch(rig)));
    hydrate_best = std::min(hydrate_best, runner.run(hydration(rig, requests)));
  }
  std::printf("sync_history hydration: %zu stored events, best of %d rounds (%s)\n", kEvents, kRounds,
              bench::load_average().c_str());
  std::printf("  one plain REQ              %10.2f ms\n", plain_best * 1e3);
  std::printf("  reconcile + %zu id REQs     %10.2f ms\n", requests, hydrate_best * 1e3);
  // For example, 140 ms against 100 ms prints 1.40, within the goal.
  std::printf("  ratio hydration/plain      %10.2f (goal <= 1.50)\n", hydrate_best / plain_best);
  auto shutdown = [](vs::RelayConnection conn) -> asio::awaitable<void> { co_await conn.client()->shutdown(); };
  // Comes after the last measurement, since both of them need the client's connection open.
  runner.run(shutdown(rig->conn));
  return 0;
}
