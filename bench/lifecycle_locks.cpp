// The repository read lock that every git request takes: one take and
// release of `read_repository`, for a scope nobody else holds and for one
// that another request holds at the same time, against a bare take and
// release of the async read-write lock underneath, measured in the same run.
// Beside it, what the order of an identifier adds when no deletion request
// is in line: a push's take (the look for requests in line, then the read
// lock) against read_repository, a promotion's place in the order (taken
// and let go once per pass), and the save section around a promoted save
// against the look after it (moved_since) that every such save made before.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "platform/async/runtime.hpp"
#include "platform/async/rwlock.hpp"
#include "ratio_reporter.hpp"
#include "runner.hpp"
#include "src/nostr/lifecycle/repository_lifecycle_locks.hpp"
#include "src/nostr/lifecycle/tombstones.hpp"

namespace asio = boost::asio;
namespace lc = vesk::nostr::lifecycle;

namespace {

constexpr int kBatch = 1000;  // takes per coroutine, so that the spawn does not count

platform::async::Runtime& runtime() {
  static platform::async::Runtime rt(1);
  return rt;
}

void BM_BareReadLock(benchmark::State& state) {
  platform::async::AsyncRwLock lock;
  for (auto _ : state)
    runtime().block_on([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kBatch; ++i) {
        auto guard = co_await lock.read();
        benchmark::DoNotOptimize(guard);
      }
    }());
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// `shared`: another reader holds the scope throughout, as a long clone does.
void read_repository(benchmark::State& state, bool shared) {
  auto locks = lc::RepositoryLifecycleLocks::in_memory();
  const lc::RepositoryScope scope{std::string(64, 'a'), "repository"};
  std::optional<lc::LifecycleReadGuard> other;
  if (shared) other.emplace(runtime().block_on(locks->read_repository(scope)));
  for (auto _ : state)
    runtime().block_on([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kBatch; ++i) {
        auto guard = co_await locks->read_repository(scope);
        benchmark::DoNotOptimize(guard);
      }
    }());
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ReadRepository(benchmark::State& state) { read_repository(state, false); }
void BM_ReadRepositoryHeldElsewhere(benchmark::State& state) { read_repository(state, true); }

void BM_PushTake(benchmark::State& state) {
  auto locks = lc::RepositoryLifecycleLocks::in_memory();
  const lc::RepositoryScope scope{std::string(64, 'a'), "repository"};
  for (auto _ : state)
    runtime().block_on([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kBatch; ++i) {
        if (locks->request_in_line(scope.identifier)) co_await locks->requests_in_line_ended(scope.identifier);
        auto guard = co_await locks->read_repository(scope);
        benchmark::DoNotOptimize(guard);
      }
    }());
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_BeginPromotion(benchmark::State& state) {
  auto locks = lc::RepositoryLifecycleLocks::in_memory();
  for (auto _ : state)
    runtime().block_on([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kBatch; ++i) {
        auto mark = co_await locks->begin_promotion("repository", lc::PromotionStart::AfterRequests);
        benchmark::DoNotOptimize(mark);
      }
    }());
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_LookAfterSave(benchmark::State& state) {
  lc::Tombstones tombstones = lc::Tombstones::in_memory();
  const auto ticket = tombstones.ticket();
  for (auto _ : state)
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(tombstones.moved_since(ticket));
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_SaveSectionAndLookAfterSave(benchmark::State& state) {
  lc::Tombstones tombstones = lc::Tombstones::in_memory();
  const auto ticket = tombstones.ticket();
  for (auto _ : state)
    runtime().block_on([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kBatch; ++i) {
        {
          auto opened = co_await tombstones.open_save_section(ticket);
          benchmark::DoNotOptimize(opened);
        }
        benchmark::DoNotOptimize(tombstones.moved_since(ticket));
      }
    }());
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_BareReadLock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushTake)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BeginPromotion)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookAfterSave)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveSectionAndLookAfterSave)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadRepository)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadRepositoryHeldElsewhere)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Microseconds per batch, as nanoseconds per take.
  auto per_take = [&](const std::string& name) { return reporter.ns(name) * 1000.0 / kBatch; };
  std::printf("per take (ns): bare %.0f, read_repository %.0f, held elsewhere %.0f (%s)\n",
              per_take("BM_BareReadLock"), per_take("BM_ReadRepository"),
              per_take("BM_ReadRepositoryHeldElsewhere"), bench::load_average().c_str());
  std::printf("read_repository / bare read lock:                %.2f\n",
              reporter.ratio("BM_ReadRepository", "BM_BareReadLock"));
  std::printf("read_repository held elsewhere / bare read lock: %.2f\n",
              reporter.ratio("BM_ReadRepositoryHeldElsewhere", "BM_BareReadLock"));
  std::printf("per take (ns): push take %.0f, promotion's place %.0f, look after save %.0f, section and look %.0f\n",
              per_take("BM_PushTake"), per_take("BM_BeginPromotion"), per_take("BM_LookAfterSave"),
              per_take("BM_SaveSectionAndLookAfterSave"));
  std::printf("push take / read_repository:                     %.2f\n",
              reporter.ratio("BM_PushTake", "BM_ReadRepository"));
  std::printf("save section and look / look after save:         %.2f\n",
              reporter.ratio("BM_SaveSectionAndLookAfterSave", "BM_LookAfterSave"));
  return 0;
}
