// Reconciliation of 10^5-item sets, our client against our server in
// process, against the naive way to the same answer: sending the whole id
// list (hex, as NIP-77 would carry it) and diffing the two sorted lists.
// Prints each reconciliation's time and bytes on the wire as a ratio to the
// full-list exchange measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/base/encoding.hpp"
#include "platform/negentropy/client.hpp"
#include "platform/negentropy/server_session.hpp"
#include "ratio_reporter.hpp"

namespace neg = platform::negentropy;

namespace {

constexpr std::size_t kItems = 100000;

struct Sets {
  std::vector<neg::Item> client, server;
};

// kItems on each side, of which `diff` differ in each direction; timestamps
// crowd into a window of a day, as a relay's recent history does.
const Sets& sets(std::size_t diff) {
  static std::map<std::size_t, Sets> cache;
  auto it = cache.find(diff);
  if (it != cache.end()) return it->second;
  std::mt19937_64 rng(42);
  auto item = [&] {
    neg::Item i;
    i.created_at = 1700000000 + rng() % 86400;
    for (auto& b : i.id) b = static_cast<std::uint8_t>(rng());
    return i;
  };
  Sets s;
  for (std::size_t i = 0; i < kItems - diff; ++i) {
    auto x = item();
    s.client.push_back(x);
    s.server.push_back(x);
  }
  for (std::size_t i = 0; i < diff; ++i) s.client.push_back(item());
  for (std::size_t i = 0; i < diff; ++i) s.server.push_back(item());
  // A store lists newest first, equal times by id ascending.
  auto store_order = [](const neg::Item& a, const neg::Item& b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.id < b.id;
  };
  for (auto* v : {&s.client, &s.server}) std::sort(v->begin(), v->end(), store_order);
  return cache.emplace(diff, std::move(s)).first->second;
}

std::map<std::string, double> wire_bytes;

void BM_Reconcile(benchmark::State& state) {
  const Sets& s = sets(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0, rounds = 0, found = 0;
  for (auto _ : state) {
    bytes = 0;
    auto server = neg::ServerSession::open(s.server);
    auto summary = neg::reconcile(s.client, [&](neg::Step, std::string_view msg) {
      bytes += msg.size();
      auto a = server->answer(msg);
      if (a) bytes += a->size();
      return a;
    });
    if (!summary) {
      state.SkipWithError(summary.error().display().c_str());
      break;
    }
    rounds = summary->rounds;
    found = summary->have.size() + summary->need.size();
    benchmark::DoNotOptimize(summary);
  }
  state.counters["rounds"] = static_cast<double>(rounds);
  state.counters["wire_bytes"] = static_cast<double>(bytes);
  state.counters["differences"] = static_cast<double>(found);
  wire_bytes["BM_Reconcile/" + std::to_string(state.range(0))] = static_cast<double>(bytes);
}

// The client sends its whole id list; the server decodes it, sorts both
// lists and diffs them.
void BM_FullListExchange(benchmark::State& state) {
  const Sets& s = sets(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text;
    text.reserve(s.client.size() * 64);
    for (const auto& i : s.client) text += platform::hex_encode(i.id);
    bytes = text.size();
    auto decoded = platform::hex_decode(text);
    std::vector<neg::Id> theirs(decoded->size() / 32);
    for (std::size_t i = 0; i < theirs.size(); ++i) std::copy_n(decoded->begin() + 32 * i, 32, theirs[i].begin());
    std::vector<neg::Id> ours;
    ours.reserve(s.server.size());
    for (const auto& i : s.server) ours.push_back(i.id);
    std::sort(theirs.begin(), theirs.end());
    std::sort(ours.begin(), ours.end());
    std::vector<neg::Id> have, need;
    std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(), std::back_inserter(have));
    std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(need));
    benchmark::DoNotOptimize(have);
    benchmark::DoNotOptimize(need);
  }
  state.counters["wire_bytes"] = static_cast<double>(bytes);
  wire_bytes["BM_FullListExchange/" + std::to_string(state.range(0))] = static_cast<double>(bytes);
}

const std::vector<std::int64_t> kDiffs = {0, 1, 500, 10000};

}  // namespace

BENCHMARK(BM_Reconcile)->ArgsProduct({kDiffs})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullListExchange)->Arg(0)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char rep[] = "--benchmark_repetitions=5";
  static char mix[] = "--benchmark_enable_random_interleaving=true";
  static char agg[] = "--benchmark_report_aggregates_only=true";
  static char min[] = "--benchmark_min_time=0.2";
  if (argc == 1) args.insert(args.end(), {rep, mix, agg, min});
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  for (auto d : kDiffs) sets(static_cast<std::size_t>(d));
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double full = reporter.ns("BM_FullListExchange/0");
  double full_bytes = wire_bytes["BM_FullListExchange/0"];
  for (auto d : kDiffs) {
    std::string name = "BM_Reconcile/" + std::to_string(d);
    double t = reporter.ns(name);
    if (t <= 0 || full <= 0) continue;
    std::printf("%zu items, %lld different each way: reconciliation %.2f ms, full-list exchange %.2f ms: time ratio %.3f; "
                "wire bytes ratio %.4f\n",
                kItems, static_cast<long long>(d), t, full, t / full, wire_bytes[name] / full_bytes);
  }
  benchmark::Shutdown();
  return 0;
}
