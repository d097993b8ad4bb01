// The per-path entry every contributor push takes (and the family write lock
// every push into a family takes, which is the same table): one take and
// release of `path_state` for a path nobody else holds, so that an entry is
// made and dropped, and for one that another push holds at the same time,
// against the look-up in a locked map that keeps every entry, as the table
// did before it let entries go, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ratio_reporter.hpp"
#include "runner.hpp"
#include "src/quorl06/locks.hpp"

namespace q6 = vesk::quorl06;

namespace {

const std::filesystem::path kPath =
    "/srv/git/prs/" + std::string(64, 'a') + "/a-repository-identifier.git";

// What the table did before: one entry per path, kept for good.
class KeptEntries {
 public:
  std::shared_ptr<q6::PrsPathState> get(const std::filesystem::path& path) {
    const std::string key = path.lexically_normal().string();
    std::lock_guard lock(mu_);
    auto& entry = entries_[key];
    if (!entry) entry = std::make_shared<q6::PrsPathState>();
    return entry;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<q6::PrsPathState>> entries_;  // guarded by mu_
};

void BM_KeptEntry(benchmark::State& state) {
  KeptEntries table;
  for (auto _ : state) benchmark::DoNotOptimize(table.get(kPath));
}

// `shared`: another push holds the path's entry throughout.
void path_state(benchmark::State& state, bool shared) {
  q6::PrsRepoLocks table;
  std::shared_ptr<q6::PrsPathState> other;
  if (shared) other = table.path_state(kPath);
  for (auto _ : state) benchmark::DoNotOptimize(table.path_state(kPath));
}

void BM_PathState(benchmark::State& state) { path_state(state, false); }
void BM_PathStateHeldElsewhere(benchmark::State& state) { path_state(state, true); }

BENCHMARK(BM_KeptEntry);
BENCHMARK(BM_PathState);
BENCHMARK(BM_PathStateHeldElsewhere);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("per take (ns): kept entry %.0f, path_state %.0f, held elsewhere %.0f (%s)\n",
              reporter.ns("BM_KeptEntry"), reporter.ns("BM_PathState"), reporter.ns("BM_PathStateHeldElsewhere"),
              bench::load_average().c_str());
  std::printf("path_state / kept entry:                %.2f\n", reporter.ratio("BM_PathState", "BM_KeptEntry"));
  std::printf("path_state held elsewhere / kept entry: %.2f\n",
              reporter.ratio("BM_PathStateHeldElsewhere", "BM_KeptEntry"));
  return 0;
}
