// The sync manager's loop and the self-subscriber's flush. The loop's
// throughput (items per second with handlers that do nothing) is printed
// as a ratio to a bare bounded-channel receive loop in the same run; the
// flush of 10,000 announcements naming 50 relays as its time and as a ratio
// to a bare merge of the same sets.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <map>

#include "pellam/memory_database.hpp"
#include "ratio_reporter.hpp"
#include "runner.hpp"
#include "src/sync/manager/self_subscriber.hpp"
#include "src/sync/manager/sync_manager.hpp"

namespace asio = boost::asio;
namespace pa = platform::async;
using namespace vesk::sync;

namespace {

constexpr std::size_t kItems = 20000;
constexpr std::size_t kRepos = 10000;
constexpr std::size_t kRelays = 50;

// The runner is built on the first call and the same object is returned afterwards, so its
// start-up cost falls on one call only.
bench::Runner& runner() {
  static bench::Runner r(2);
  return r;
}

// URLs repeat every kRelays indexes: item(3) and item(53) both name relay-3. burst takes its relay
// names from here too.
AddFilters item(std::size_t i) {
  AddFilters a;
  a.relay_url = "wss://relay-" + std::to_string(i % kRelays) + ".example";
  return a;
}

void BM_BareChannelLoop(benchmark::State& state) {
  for (auto _ : state) {
    runner().run([]() -> asio::awaitable<void> {
      // Channel and producer are made anew in every iteration with the clock running;
      // BM_ManagerLoop does the same, so both figures carry that set-up, spread over 20,000 items.
      auto [tx, rx] = pa::bounded_channel<AddFilters>(kAddFiltersCapacity);
      auto produce = [tx = std::move(tx)]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < kItems; ++i) (void)co_await tx.send(item(i));
      };
      auto executor = co_await asio::this_coro::executor;
      // The lambda itself is passed, not the awaitable from calling it: co_spawn then keeps the
      // closure, and the tx captured in it, alive until the coroutine ends. Dropping that tx
      // afterwards is what lets the receive loop below finish.
      asio::co_spawn(executor, std::move(produce), asio::detached);
      std::size_t n = 0;
      while (auto got = co_await rx.recv()) n += got->relay_url.size() != 0;
      if (n != kItems) std::abort();
    }());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItems));
}

void BM_ManagerLoop(benchmark::State& state) {
  for (auto _ : state) {
    runner().run([]() -> asio::awaitable<void> {
      auto made = SyncManager::create(SyncManager::Args{});
      if (!made) std::abort();
      // Shared between the handler and this frame, so the total can still be read after the
      // manager has moved into shared.
      auto count = std::make_shared<std::size_t>(0);
      (*made)->handlers.add_filters = [count](SyncManager&, std::string) -> asio::awaitable<void> {
        ++*count;
        co_return;
      };
      auto shared = std::make_shared<SharedSyncManager>(std::move(*made));
      auto [tx, rx] = make_sync_channels();
      // Only the add-filters sender goes to the producer. The other senders stay in this frame, so
      // serve_sync_channels has to return while they are still alive.
      auto produce = [add = std::move(tx.add_filters)]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < kItems; ++i) (void)co_await add.send(item(i));
      };
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, std::move(produce), asio::detached);
      co_await serve_sync_channels(shared, std::move(rx));
      if (*count != kItems) std::abort();
    }());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItems));
}

// 10,000 repositories, each naming 3 of 50 relays.
PendingUpdates burst() {
  PendingUpdates p;
  for (std::size_t i = 0; i < kRepos; ++i) {
    RelayUrlSet relays;
    // Steps of 17 give three different relays modulo 50: repository 40 names relays 40, 7 (57 %
    // 50) and 24 (74 % 50).
    for (std::size_t k = 0; k < 3; ++k) relays.insert(item(i + k * 17).relay_url);
    p.replace_announcement_relays("30617:" + std::string(64, 'a') + ":repo-" + std::to_string(i), relays);
  }
  return p;
}

void BM_BareMerge(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto p = burst();
    RepoSyncIndex index;
    state.ResumeTiming();
    RelayUrlSet dirty;
    for (auto& [coordinate, needs] : p.repos) {
      // The copy into dirty must come before the move on the next line, which takes the set's
      // contents away.
      dirty.insert(needs.relays.begin(), needs.relays.end());
      index[coordinate].relays = std::move(needs.relays);
    }
    benchmark::DoNotOptimize(dirty);
  }
}

void BM_Flush(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto pending = burst();
    // Nothing reads rx during the flush, so what it sends stays queued and can be counted
    // afterwards.
    auto [tx, rx] = pa::bounded_channel<AddFilters>(kAddFiltersCapacity);
    SelfSubscriber subscriber(SelfSubscriber::Parts{nullptr, "ws://127.0.0.1:1/", "localhost",
                                                    std::make_shared<RwLocked<RepoSyncIndex>>(),
                                                    std::make_shared<RwLocked<RootEventIndex>>(),
                                                    LoopSender<AddFilters>(std::move(tx), std::make_shared<pa::Notify>()),
                                                    nullptr, {}});
    state.ResumeTiming();
    const bool closed = runner().run(subscriber.process_batch(pending));
    state.PauseTiming();
    // The 30,000 relay mentions in the burst must come out as exactly 50 queued messages, one for
    // each distinct relay.
    if (closed || rx.size() != kRelays) state.SkipWithError("wrong relays");
    // The clock has to run again before the next pass, which opens with PauseTiming.
    state.ResumeTiming();
  }
}

BENCHMARK(BM_BareChannelLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManagerLoop)->Unit(benchmark::kMillisecond);
// A fixed iteration count adds "/iterations:10" to the reported name, and main must look these two
// results up under that full name.
BENCHMARK(BM_BareMerge)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Flush)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("(%s)\n", bench::load_average().c_str());
  // Items per second is the inverse of the time per run of the same items.
  std::printf("manager loop / bare channel loop, items per second:  %.2f (goal: at least 0.5)\n",
              reporter.ratio("BM_BareChannelLoop", "BM_ManagerLoop"));
  std::printf("flush of %zu announcements naming %zu relays:      %.1f ms (goal: under 50 ms)\n", kRepos, kRelays,
              reporter.ns("BM_Flush/iterations:10"));
  std::printf("flush / bare merge:                                   %.2f\n",
              reporter.ratio("BM_Flush/iterations:10", "BM_BareMerge/iterations:10"));
  return 0;
}
