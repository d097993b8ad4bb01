// The repository read lock that every git request takes: one take and
// release of `read_repository`, for a scope nobody else holds and for one
// that another request holds at the same time, against a bare take and
// release of the async read-write lock underneath, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "platform/async/runtime.hpp"
#include "platform/async/rwlock.hpp"
#include "ratio_reporter.hpp"
#include "runner.hpp"
#include "src/nostr/lifecycle/repository_lifecycle_locks.hpp"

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

BENCHMARK(BM_BareReadLock)->Unit(benchmark::kMicrosecond);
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
  return 0;
}
