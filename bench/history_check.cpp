// What the completeness check costs on a large repository: a 100 MB history
// (2,000 commits of five 10 KB files each, about 24,000 objects) and a 1 MB
// update on top of it. Measured in the same run: the purgatory fetch of the
// update (`git fetch` from another repository, kept as one pack), the check
// of the fetched tip as every promotion runs it (`git::history_complete`,
// which stops at what the refs reach in a family that vouches for them), the
// same check in a family that does not (one an earlier version wrote into,
// until its storage check, or one found incomplete: no ref trusted, the
// whole history is walked, as the storage check's walk does), and the
// presence check it replaces (`git cat-file -e`).
// Prints each as a ratio to the fetch, and the check to the presence check.
// Usage: bench_history_check [--benchmark_repetitions=3]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/base/encoding.hpp"
#include "platform/process/run.hpp"
#include "ratio_reporter.hpp"
#include "runner.hpp"
#include "src/git/commands.hpp"
#include "src/git/history.hpp"

namespace fs = std::filesystem;
namespace pp = platform::process;

namespace {

constexpr int kCommits = 2000;
constexpr int kFilesPerCommit = 5;
constexpr std::size_t kFileBytes = 10 << 10;
constexpr std::size_t kUpdateBytes = 1 << 20;

std::string run_git(const fs::path& dir, std::vector<std::string> args, std::optional<std::string_view> input = {}) {
  pp::Command cmd("git", std::move(args));
  cmd.cwd = dir;
  auto r = pp::run_capture(cmd, input);
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "git failed in %s: %s\n", dir.c_str(), r ? r->stderr_data.c_str() : "not started");
    std::abort();
  }
  auto out = r->stdout_data;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const auto v = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

struct Repositories {
  fs::path root, origin, local, fetched;
  std::string tip;

  Repositories() {
    root = fs::temp_directory_path() / ("vesk-bench-history-" + platform::random_alnum(8));
    origin = root / "origin.git";
    local = root / "local.git";
    fetched = root / "fetched.git";
    fs::create_directories(root);
    run_git(root, {"init", "--bare", "--quiet", "--initial-branch=main", origin.string()});
    std::mt19937_64 rng(42);
    std::string stream;
    for (int c = 1; c <= kCommits; ++c) {
      stream += "commit refs/heads/main\nmark :" + std::to_string(c) + "\n";
      stream += "committer t <t@example.invalid> " + std::to_string(1600000000 + c) + " +0000\ndata 2\nc\n";
      if (c > 1) stream += "from :" + std::to_string(c - 1) + "\n";
      for (int f = 0; f < kFilesPerCommit; ++f) {
        const auto path = "d" + std::to_string(rng() % 40) + "/f" + std::to_string(rng() % 50);
        stream += "M 100644 inline " + path + "\ndata " + std::to_string(kFileBytes) + "\n";
        stream += random_bytes(rng, kFileBytes) + "\n";
      }
    }
    run_git(origin, {"fast-import", "--quiet"}, stream);
    run_git(origin, {"repack", "-a", "-d", "-q"});
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::directory_iterator(origin / "objects" / "pack")) bytes += fs::file_size(e.path());
    std::printf("history: %d commits, %s objects, pack %.1f MB\n", kCommits,
                run_git(origin, {"rev-list", "--objects", "--all", "--count"}).c_str(), bytes / 1e6);
    run_git(root, {"clone", "--bare", "--quiet", "--no-local", origin.string(), local.string()});
    // The update: one commit with a 1 MB file, on origin only.
    std::string update = "commit refs/heads/main\ncommitter t <t@example.invalid> 1700000000 +0000\ndata 2\nu\n";
    update += "from refs/heads/main^0\nM 100644 inline update.bin\ndata " + std::to_string(kUpdateBytes) + "\n";
    update += random_bytes(rng, kUpdateBytes) + "\n";
    run_git(origin, {"fast-import", "--quiet"}, update);
    tip = run_git(origin, {"rev-parse", "refs/heads/main"});
    // A copy of local that already has the update, its refs still below it.
    run_git(root, {"clone", "--bare", "--quiet", "--no-local", local.string(), fetched.string()});
    fetch_update(fetched);
    (void)vesk::git::mark_history_checked(fetched, true);
  }
  ~Repositories() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void fetch_update(const fs::path& into) const {
    run_git(into, {"-c", "fetch.unpackLimit=1", "fetch", "--quiet", "--no-write-fetch-head", "--no-auto-maintenance",
                   "file://" + origin.string(), tip});
  }
};

Repositories& repos() {
  static Repositories r;
  return r;
}

std::vector<fs::path> packs(const fs::path& repo) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(repo / "objects" / "pack")) out.push_back(e.path());
  return out;
}

void BM_FetchUpdate(benchmark::State& state) {
  auto& r = repos();
  const auto before = packs(r.local);
  for (auto _ : state) {
    r.fetch_update(r.local);
    state.PauseTiming();
    for (const auto& p : packs(r.local))
      if (std::find(before.begin(), before.end(), p) == before.end()) fs::remove(p);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FetchUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_HistoryComplete(benchmark::State& state) {
  auto& r = repos();
  for (auto _ : state)
    if (!vesk::git::history_complete(r.fetched, r.tip)) state.SkipWithError("update reported incomplete");
}
BENCHMARK(BM_HistoryComplete)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_HistoryCompleteUnchecked(benchmark::State& state) {
  auto& r = repos();
  (void)vesk::git::mark_history_checked(r.fetched, false);
  for (auto _ : state)
    if (!vesk::git::history_complete(r.fetched, r.tip)) state.SkipWithError("update reported incomplete");
  (void)vesk::git::mark_history_checked(r.fetched, true);
}
BENCHMARK(BM_HistoryCompleteUnchecked)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_OidExists(benchmark::State& state) {
  auto& r = repos();
  for (auto _ : state)
    if (!vesk::git::oid_exists(r.fetched, r.tip)) state.SkipWithError("update missing");
}
BENCHMARK(BM_OidExists)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)repos();
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string fetch = "BM_FetchUpdate/iterations:10/real_time";
  const std::string check = "BM_HistoryComplete/iterations:30/real_time";
  const std::string unchecked = "BM_HistoryCompleteUnchecked/iterations:5/real_time";
  const std::string presence = "BM_OidExists/iterations:30/real_time";
  // Each figure in its benchmark's unit, milliseconds.
  std::printf("ms: fetch of the 1 MB update %.1f, completeness check %.1f, unchecked family (whole history) %.1f, "
              "presence check %.1f (%s)\n",
              reporter.ns(fetch), reporter.ns(check), reporter.ns(unchecked), reporter.ns(presence),
              bench::load_average().c_str());
  std::printf("completeness check / fetch:            %.3f\n", reporter.ratio(check, fetch));
  std::printf("unchecked family (whole history) / fetch: %.3f\n", reporter.ratio(unchecked, fetch));
  std::printf("completeness check / presence check:   %.3f\n", reporter.ratio(check, presence));
  return 0;
}
