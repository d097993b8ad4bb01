// What the start's second looks cost (DeletionService::look_again_since)
// over LMDB stores holding 10,000 recorded requests (by id, by coordinate
// and to vanish, in the ratio 6:3:1) whose targets are gone, beside 20,000
// other events: every request taken (no watermark, as after the first start
// of this build), none taken (a watermark newer than all of them), against
// the listing of every request's lifecycle that both begin with.
//
//   cmake --build build -j 6 --target bench_request_looks && build/bench/bench_request_looks
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "ratio_reporter.hpp"
#include "runner.hpp"
#include "src/nostr/lifecycle/deletion/deletion_service.hpp"
#include "src/nostr/lifecycle/lifecycle_database.hpp"
#include "src/quorl06/receive.hpp"

namespace asio = boost::asio;
namespace pn = platform::nostr;
namespace lc = vesk::nostr::lifecycle;

namespace {

// Both setup loops hand out authors by i % kAuthors, so each author signs 20,000 / 200 = 100 other
// events and 10,000 / 200 = 50 requests.
constexpr int kRequests = 10000;
constexpr int kOtherEvents = 20000;
constexpr int kAuthors = 200;

// Built on first use. stores() calls this while it builds its own static, so the runtime is
// complete first and is destroyed after the stores.
platform::async::Runtime& runtime() {
  static platform::async::Runtime rt(2);
  return rt;
}

// The content is empty, so events by one author differ only in kind, tags and time; callers vary
// the time to keep the ids distinct.
pn::Event signed_event(const pn::Keys& keys, pn::Kind kind, pn::Tags tags, pn::Timestamp at) {
  return *pn::EventBuilder(kind, "").tags(std::move(tags)).created_at(at).sign(keys);
}

// Members are destroyed in reverse order, so the service gives up its share before the stores it
// works on. Nothing here deletes dir; main() does that.
struct Stores {
  std::filesystem::path dir;
  corvex::SharedCorvex main;
  std::shared_ptr<lc::Tombstones> tombstones;
  std::shared_ptr<lc::deletion::DeletionService> service;
};

// The first call builds everything and later calls return the same stores. The benchmarks call it
// before their timing loop, so the setup is not in the figures.
Stores& stores() {
  static Stores s = [] {
    Stores s;
    s.dir = std::filesystem::temp_directory_path() / ("vesk-bench-request-looks-" + std::to_string(::getpid()));
    // A process id can come round again, so a directory left under the same name is cleared before
    // the stores open.
    std::filesystem::remove_all(s.dir);
    std::filesystem::create_directories(s.dir / "git");
    auto& rt = runtime();
    s.main = *rt.block_on(lc::open_lmdb_database(s.dir / "relay", "open main"));
    s.tombstones = std::make_shared<lc::Tombstones>(*rt.block_on(lc::Tombstones::open_lmdb(s.dir / "relay")));

    std::vector<pn::Keys> authors;
    for (int i = 0; i < kAuthors; ++i) authors.push_back(pn::Keys::generate());
    const pn::Timestamp at = 1'700'000'000;
    std::vector<pn::Event> others;
    for (int i = 0; i < kOtherEvents; ++i)
      others.push_back(signed_event(authors[i % kAuthors], 1, {{"t", "other"}}, at + i));
    std::vector<std::pair<pn::Event, lc::RequestClassification>> requests;
    // i % 10 picks the kind: 0 to 5 by id (6,000), 6 to 8 by coordinate (3,000), 9 to vanish
    // (1,000). As 200 is a multiple of 10, an author's requests are all of one kind; the requests
    // to vanish come from 20 authors, 50 each. These are dated 1,000,000 seconds before the
    // others, so they precede each of the 20,000 other events.
    for (int i = 0; i < kRequests; ++i) {
      const auto& author = authors[i % kAuthors];
      pn::Event request;
      // Sixty zeros and four digits make a 64-digit id. Targets repeat after 9,000: i = 0 and i =
      // 9000 both name the id ending in 1000.
      if (i % 10 < 6)  // a deleted note, gone from the store
        request = signed_event(author, 5, {{"e", std::string(60, '0') + std::to_string(1000 + i % 9000)}}, at + i);
      else if (i % 10 < 9)  // a repository's state, gone
        request = signed_event(author, 5, {{"a", "30618:" + author.public_key().hex() + ":repo-" + std::to_string(i)}},
                               at + i);
      else
        request = signed_event(author, 62, {{"relay", "ALL_RELAYS"}}, at - 1'000'000 + i);
      // The copy for the main store has to be taken before the next line moves the request away.
      others.push_back(request);
      requests.emplace_back(std::move(request), lc::RequestClassification::LocallyActionable);
    }
    // The 30,000 events, requests included, are saved in 30 batches of 1,000.
    for (std::size_t i = 0; i < others.size(); i += 1000) {
      std::vector<std::shared_ptr<const pn::Event>> chunk;
      for (std::size_t k = i; k < std::min(others.size(), i + 1000); ++k)
        chunk.push_back(std::make_shared<const pn::Event>(others[k]));
      (void)rt.block_on(s.main->save_events(std::move(chunk)));
    }
    // The main store already holds these requests as events; this records them in the tombstones
    // too, which is what the listing reads. A failure or a short count is reported on stderr, and
    // the run goes on.
    auto recorded = rt.block_on(s.tombstones->record_requests_for_startup_migration(std::move(requests), 1'700'000'000));
    if (!recorded || recorded->size() != kRequests) std::fprintf(stderr, "recording the requests failed\n");

    lc::deletion::DeletionContext context;
    context.config.domain = "relay.test";
    context.config.deletion_request_retention_unused_served_secs = 2592000;
    context.config.deletion_request_retention_unused_unserved_gating_additional_secs = 1'000'000'000;
    context.config.deletion_request_retention_used_served_after_last_used_secs = 23328000;
    context.config.deletion_request_retention_used_unserved_gating_additional_secs = 1'000'000'000;
    // The service shares the two LMDB stores filled above, so the looks and the bare listing work
    // on the same records. The holding and history stores start empty, in memory.
    context.database = s.main;
    context.tombstones = s.tombstones;
    context.holding = std::make_shared<lc::HoldingStore>(lc::HoldingStore::in_memory());
    context.history = std::make_shared<lc::ReplaceableHistoryStore>(lc::ReplaceableHistoryStore::in_memory());
    context.repository_lifecycle = lc::RepositoryLifecycleLocks::in_memory();
    context.git_data_path = s.dir / "git";
    context.prs_locks = vesk::quorl06::receive::new_repo_init_locks();
    s.service = lc::deletion::DeletionService::create(std::move(context));
    return s;
  }();
  return s;
}

// The baseline for both ratios. A failed listing shows as a requests counter of 0.
void BM_ListLifecycles(benchmark::State& state) {
  auto& s = stores();
  std::size_t listed = 0;
  for (auto _ : state) {
    auto records = runtime().block_on(s.tombstones->lifecycle_records_result());
    listed = records ? records->size() : 0;
  }
  state.counters["requests"] = static_cast<double>(listed);
}

// Each successful pass overwrites the report, so the counters describe the last one and are not
// sums over the iterations.
void looks(benchmark::State& state, std::uint64_t since) {
  auto& s = stores();
  lc::deletion::RequestLooksReport report;
  for (auto _ : state) {
    auto r = runtime().block_on(s.service->look_again_since(since));
    if (!r) state.SkipWithError(r.error().display().c_str());
    else report = *r;
  }
  state.counters["requests"] = static_cast<double>(report.requests);
  state.counters["removed"] = static_cast<double>(report.removed);
}

void BM_LookAgainAtEveryRequest(benchmark::State& state) { looks(state, 0); }
void BM_LookAgainAtNone(benchmark::State& state) { looks(state, std::numeric_limits<std::uint64_t>::max()); }

// The fixed count becomes part of the reported name, as in "BM_ListLifecycles/iterations:5".
// main() looks results up by that full name, so a change of count here needs the same change
// there.
BENCHMARK(BM_ListLifecycles)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LookAgainAtEveryRequest)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LookAgainAtNone)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The runs' times are in their unit, milliseconds.
  std::printf("start's second looks over %d recorded requests (%s): every request %.0f ms, none %.0f ms, "
              "listing alone %.0f ms\n",
              kRequests, bench::load_average().c_str(), reporter.ns("BM_LookAgainAtEveryRequest/iterations:5"),
              reporter.ns("BM_LookAgainAtNone/iterations:5"), reporter.ns("BM_ListLifecycles/iterations:5"));
  // Both looks include the listing, so it is the floor: 30 ms against a listing of 20 ms gives
  // 1.50, meaning half a listing's time on top.
  std::printf("every request / listing alone: %.2f\n",
              reporter.ratio("BM_LookAgainAtEveryRequest/iterations:5", "BM_ListLifecycles/iterations:5"));
  std::printf("none / listing alone:          %.2f\n",
              reporter.ratio("BM_LookAgainAtNone/iterations:5", "BM_ListLifecycles/iterations:5"));
  // The stores are still open, as their static outlives main(). On Linux, removing open files only
  // unlinks their names, and the space is freed once they are closed.
  std::filesystem::remove_all(stores().dir);
  return 0;
}
