// Live-planning costs, each printed beside the reference it is held against
// in the same run:
// - grouping 10,000 tag filters into REQ groups, against one compact
//   serialisation of each of them (goal: at most 1.5x), copying them from a
//   shared list and, as owning callers do, moving them in;
// - the descendant frontier of a 10,000-event thread in a memory store,
//   against the same queries sent to the store plainly (goal: at most 1.3x);
// - how long one minimum-churn extension on a connection holding 20 live
//   groups holds the sync manager's lock, against our own server on
//   loopback (goal: p99 under 50 ms), for a tail extension (19 full groups
//   and one with room) and for a repack of 20 one-filter groups.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>

#include "bench/ratio_reporter.hpp"
#include "bench/runner.hpp"
#include "pellam/memory_database.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "src/sync/planning/descendant_frontier.hpp"
#include "src/sync/planning/req_grouping.hpp"
#include "tests/support/faulty_store.hpp"
#include "tests/support/server_fixture.hpp"

namespace asio = boost::asio;
namespace pn = platform::nostr;
using namespace vesk::sync;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFilters = 10'000;
constexpr std::size_t kThread = 10'000;

bench::Runner& runner() {
  static bench::Runner r(2);
  return r;
}

// ---- grouping

const std::vector<pn::Filter>& tag_filters() {
  static const std::vector<pn::Filter> filters = [] {
    std::vector<pn::Filter> out;
    out.reserve(kFilters);
    for (std::size_t i = 0; i < kFilters; ++i) {
      pn::Filter f;
      f.add_kind(1617).add_kind(1621).add_kind(1630);
      for (std::size_t k = 0; k < 4; ++k)
        f.add_tag('a', fmt::format("30617:{:064x}:repo-{}", i * 4 + k, i));
      f.with_since(1'700'000'000);
      out.push_back(std::move(f));
    }
    return out;
  }();
  return filters;
}

void BM_SerialiseOnce(benchmark::State& state) {
  const auto& filters = tag_filters();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& f : filters) bytes += f.to_json().size();
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_GroupForReq(benchmark::State& state) {
  const auto& filters = tag_filters();
  for (auto _ : state) {
    auto groups = group_filters_for_req_with_max(filters, 10);
    benchmark::DoNotOptimize(groups);
  }
}

// Callers that own their filters (sync_live, the live budget) move them
// into their groups; making their list and freeing the groups are theirs,
// not the grouping's, so neither is timed.
void BM_GroupForReqMovedIn(benchmark::State& state) {
  const auto& filters = tag_filters();
  std::vector<pn::Filter> input;
  FilterGroups groups;
  for (auto _ : state) {
    state.PauseTiming();
    groups.clear();
    input = filters;
    state.ResumeTiming();
    groups = group_filters_for_req_with_max(std::move(input), 10);
    benchmark::DoNotOptimize(groups);
  }
}

// ---- the frontier

struct Thread {
  std::shared_ptr<pellam::MemoryDatabase> db;
  RootEventIds roots;
  std::vector<pn::Filter> queries;  // what the frontier asks the store
};

// One root, then levels of 10, 100, 1,000 and 8,890 replies, each naming
// its parent by "e" tag.
Thread& thread() {
  static Thread t = [] {
    Thread out;
    out.db = std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore::make_default());
    const auto keys = pn::Keys::generate();
    std::vector<pn::Event> events;
    auto root = pn::EventBuilder(1621, "root").sign(keys);
    events.push_back(*root);
    out.roots.insert(root->id);
    std::vector<pn::EventId> level{root->id};
    const std::size_t sizes[] = {10, 100, 1000, kThread - 1110};
    pn::Timestamp at = 1'700'000'000;
    for (std::size_t size : sizes) {
      std::vector<pn::EventId> next;
      for (std::size_t i = 0; i < size; ++i) {
        const auto& parent = level[i % level.size()];
        auto e = pn::EventBuilder(1111, "reply " + std::to_string(i))
                     .tag(pn::Tag{"e", parent.hex()})
                     .created_at(++at)
                     .sign(keys);
        next.push_back(e->id);
        events.push_back(std::move(*e));
      }
      level = std::move(next);
    }
    auto db = out.db;
    runner().run([db, &events]() -> asio::awaitable<void> {
      for (const auto& e : events) {
        auto saved = co_await db->save_event(e);
        if (!saved) std::abort();
      }
    }());
    // The frontier's queries, recorded once through a store that watches.
    auto watching = std::make_shared<vesk::testing::FaultyStore>(out.db);
    auto queries = std::make_shared<std::vector<pn::Filter>>();
    watching->on_query = [queries](pn::Filter& f) { queries->push_back(f); };
    DescendantFrontier frontier;
    corvex::SharedCorvex store = watching;
    const RootEventIds& roots = out.roots;
    runner().run([store, &roots, &frontier]() -> asio::awaitable<void> {
      co_await recursive_descendant_frontier_with_limits(store, roots, kDescendantDepthLimit, 1'000'000, frontier);
    }());
    if (frontier.event_ids.size() != kThread) {
      std::fprintf(stderr, "frontier holds %zu events, not %zu\n", frontier.event_ids.size(), kThread);
      std::abort();
    }
    out.queries = *queries;
    return out;
  }();
  return t;
}

void BM_FrontierQueriesAlone(benchmark::State& state) {
  auto& t = thread();
  corvex::SharedCorvex store = t.db;
  const auto& queries = t.queries;
  for (auto _ : state) {
    runner().run([store, &queries]() -> asio::awaitable<void> {
      std::size_t n = 0;
      for (const auto& q : queries) {
        pn::Filter f = q;
        auto found = co_await store->query(std::move(f));
        if (!found) std::abort();
        n += found->size();
      }
      benchmark::DoNotOptimize(n);
    }());
  }
  state.counters["queries"] = static_cast<double>(queries.size());
}

void BM_Frontier(benchmark::State& state) {
  auto& t = thread();
  corvex::SharedCorvex store = t.db;
  const RootEventIds& roots = t.roots;
  for (auto _ : state) {
    DescendantFrontier frontier;
    runner().run([store, &roots, &frontier]() -> asio::awaitable<void> {
      co_await recursive_descendant_frontier_with_limits(store, roots, kDescendantDepthLimit, 1'000'000, frontier);
    }());
    benchmark::DoNotOptimize(frontier);
  }
}

BENCHMARK(BM_SerialiseOnce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupForReq)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupForReqMovedIn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrontierQueriesAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frontier)->Unit(benchmark::kMillisecond);

// Both sides are mostly the memory store's scans, whose speed wanders by a
// third over a run on a shared machine: the ratios compare the two run in
// turn, round by round, and take the median of the rounds. Wall time counts
// the hops between the runtime's threads too; the process's CPU time is the
// work alone.
struct FrontierRatios {
  double wall = 0;
  double cpu = 0;
};

FrontierRatios interleaved_frontier_ratios(int rounds) {
  auto& t = thread();
  corvex::SharedCorvex store = t.db;
  const RootEventIds& roots = t.roots;
  const auto& queries = t.queries;
  auto frontier_run = [&] {
    DescendantFrontier frontier;
    runner().run([store, &roots, &frontier]() -> asio::awaitable<void> {
      co_await recursive_descendant_frontier_with_limits(store, roots, kDescendantDepthLimit, 1'000'000, frontier);
    }());
  };
  auto queries_run = [&] {
    runner().run([store, &queries]() -> asio::awaitable<void> {
      for (const auto& q : queries) {
        pn::Filter f = q;
        auto found = co_await store->query(std::move(f));
        if (!found) std::abort();
      }
    }());
  };
  auto cpu_now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  struct Took {
    double wall = 0;
    double cpu = 0;
  };
  auto measure = [&](auto&& run) {
    const auto a = std::chrono::steady_clock::now();
    const double c = cpu_now();
    run();
    return Took{std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count(), cpu_now() - c};
  };
  std::vector<double> wall, cpu;
  for (int r = 0; r < rounds; ++r) {
    // Alternate which goes first, so that neither always finds the
    // other's warm caches.
    Took f, q;
    if (r % 2 == 0) {
      f = measure(frontier_run);
      q = measure(queries_run);
    } else {
      q = measure(queries_run);
      f = measure(frontier_run);
    }
    wall.push_back(f.wall / q.wall);
    cpu.push_back(f.cpu / q.cpu);
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return FrontierRatios{median(wall), median(cpu)};
}

// ---- the lock hold of one extension

pn::Filter kind(int k) {
  pn::Filter f;
  f.add_kind(static_cast<pn::Kind>(k));
  return f;
}

struct Holds {
  std::vector<double> ms;
  std::string error;
  double at(double q) const {
    if (ms.empty()) return 0;
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  }
};

// `rounds` extensions, each from a fresh live set of `live` and adding one
// filter through sync_live under the manager's lock; the lock's hold time
// of each.
asio::awaitable<void> measure_holds(std::string url, std::vector<std::vector<pn::Filter>> live, int rounds,
                                    Holds& out) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = RelayConnection::new_with_database(ex, url, nullptr, pn::Keys::generate(), true, true);
  auto outcome = co_await conn.attempt_connection(5, false);
  auto* ok = std::get_if<ConnectAttemptOutcome::Connected>(&outcome.value);
  if (!ok) {
    out.error = "could not connect";
    co_return;
  }
  conn.reset_subscription_budget(ok->hints.max_subscriptions);
  SyncManager::Args args;
  args.config.sync_allow_non_global_targets = true;
  auto made = SyncManager::create(std::move(args));
  if (!made) {
    out.error = made.error().display();
    co_return;
  }
  auto shared = std::make_shared<SharedSyncManager>(std::move(*made));
  {
    auto m = co_await shared->lock("bench");
    m->connections.emplace(url, conn);
  }
  for (int round = 0; round < rounds; ++round) {
    co_await conn.unsubscribe_all();
    std::vector<std::vector<pn::Filter>> groups = live;
    auto opened = co_await conn.subscribe_live_filter_groups(std::move(groups));
    if (!opened) {
      out.error = opened.error().display();
      co_return;
    }
    std::vector<pn::Filter> filters(1, kind(40'000 + round));
    const auto t0 = Clock::now();
    {
      auto m = co_await shared->lock("bench");
      auto extended = co_await m->sync_live(url, filters);
      if (!extended) {
        out.error = extended.error().display();
        co_return;
      }
    }
    out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  co_await conn.client()->shutdown();
}

void extension_holds() {
  vesk::testing::ServerProcess server;
  vesk::testing::ServerOptions options;
  options.env = {{"VESK_DATABASE_BACKEND", "memory"},
                 {"VESK_SYNC_ALLOW_NON_GLOBAL_TARGETS", "true"},
                 {"VESK_RELAY_MAX_SUBSCRIPTIONS", "30"}};
  if (!server.start(options)) {
    std::printf("extension lock hold: the server did not start\n%s\n", server.output().c_str());
    return;
  }
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port());
  std::vector<std::vector<pn::Filter>> tail;
  for (int g = 0; g < 19; ++g) {
    std::vector<pn::Filter> full;
    for (int k = 0; k < 10; ++k) full.push_back(kind(1000 + g * 10 + k));
    tail.push_back(std::move(full));
  }
  tail.push_back(std::vector<pn::Filter>(1, kind(3000)));
  std::vector<std::vector<pn::Filter>> singles;
  for (int g = 0; g < 20; ++g) singles.push_back(std::vector<pn::Filter>(1, kind(5000 + g)));
  const int rounds = 100;
  for (auto& [label, live] : std::vector<std::pair<std::string, std::vector<std::vector<pn::Filter>>>>{
           {"tail of 20 groups (1 CLOSE, 1 REQ)", tail}, {"repack of 20 one-filter groups", singles}}) {
    Holds holds;
    runner().run(measure_holds(url, live, rounds, holds));
    if (!holds.error.empty()) {
      std::printf("extension lock hold, %s: failed: %s\n", label.c_str(), holds.error.c_str());
      continue;
    }
    std::printf("extension lock hold, %-36s p50 %6.2f ms  p99 %6.2f ms  (%d runs; goal: p99 under 50 ms)\n",
                label.c_str(), holds.at(0.5), holds.at(0.99), rounds);
  }
  (void)server.stop();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("(%s)\n", bench::load_average().c_str());
  std::printf("grouping %zu filters / one serialisation of each:     %.2f (goal: at most 1.5)\n", kFilters,
              reporter.ratio("BM_GroupForReq", "BM_SerialiseOnce"));
  std::printf("  the same, filters moved in rather than copied:      %.2f\n",
              reporter.ratio("BM_GroupForReqMovedIn", "BM_SerialiseOnce"));
  const auto frontier = interleaved_frontier_ratios(21);
  std::printf("frontier of a %zu-event thread / its %zu queries alone: CPU %.2f, wall %.2f (goal: at most 1.3)\n",
              kThread, thread().queries.size(), frontier.cpu, frontier.wall);
  extension_holds();
  return 0;
}
