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

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.iterations > 0) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  double ratio(const std::string& a, const std::string& b) const {
    auto x = ns_.find(a), y = ns_.find(b);
    return x == ns_.end() || y == ns_.end() || y->second == 0 ? 0 : x->second / y->second;
  }
  // Nanoseconds per take.
  double per_take(const std::string& a) const {
    auto x = ns_.find(a);
    return x == ns_.end() ? 0 : x->second * 1000.0 / kBatch;
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("per take (ns): bare %.0f, read_repository %.0f, held elsewhere %.0f (%s)\n",
              reporter.per_take("BM_BareReadLock"), reporter.per_take("BM_ReadRepository"),
              reporter.per_take("BM_ReadRepositoryHeldElsewhere"), bench::load_average().c_str());
  std::printf("read_repository / bare read lock:                %.2f\n",
              reporter.ratio("BM_ReadRepository", "BM_BareReadLock"));
  std::printf("read_repository held elsewhere / bare read lock: %.2f\n",
              reporter.ratio("BM_ReadRepositoryHeldElsewhere", "BM_BareReadLock"));
  return 0;
}
