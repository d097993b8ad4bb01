// The refused-events index at its bounds: saving and restoring
// "rejected-events-cache.json" with a full hot cache, cold index and
// unrecoverable part plus 1024 related events, and matching an accepted
// event against 1024 waiting ones. Each figure is printed as a ratio to a
// bare Boost.JSON encode or parse of the same text, measured in the same run.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "platform/base/encoding.hpp"
#include "platform/base/json.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "ratio_reporter.hpp"
#include "runner.hpp"
#include "src/sync/support/rejected_index.hpp"

namespace bj = boost::json;
namespace pn = platform::nostr;
using namespace std::chrono_literals;
using vesk::sync::RejectedEventsIndex;
using vesk::sync::RejectionReason;

namespace {

constexpr int kRelays = 8;  // spread so that no relay's share evicts anything

// Ids as relays deliver them: uniform bytes.
pn::EventId random_id() {
  std::array<std::uint8_t, 32> b{};
  platform::random_bytes(std::span(b));
  return pn::EventId(b);
}

// By the time setup() returns, file, text and doc hold the same content and index has been
// restored from that file, so the bare JSON runs and the index runs work on the same data.
struct Setup {
  std::filesystem::path dir;
  std::filesystem::path file;
  std::unique_ptr<RejectedEventsIndex> index;
  std::string text;            // the saved file
  bj::value doc;               // the same, parsed
  pn::Event accepted;          // what the related events wait for
  std::string related_events;  // the 1024 related events' JSON, one array
};

// Built once, on the first call; later calls return the same object, so every benchmark shares one
// index and one directory. main removes that directory at the end.
const Setup& setup() {
  static const Setup s = [] {
    Setup s;
    s.dir = std::filesystem::temp_directory_path() / ("vesk-bench-rejected-" + platform::random_alnum(8));
    std::filesystem::create_directories(s.dir);
    s.file = s.dir / vesk::sync::kRejectedEventsCacheFile;
    s.index = std::make_unique<RejectedEventsIndex>(120s, 604800s);
    std::vector<pn::Keys> authors;
    for (int i = 0; i < 16; ++i) authors.push_back(pn::Keys::generate());
    auto relay = [](std::size_t i) { return "wss://relay-" + std::to_string(i % kRelays) + ".example"; };
    // The 16 authors repeat, but each announcement has its own d tag, so no two share a
    // coordinate: entries 0 and 16 have the same author yet name repo-0 and repo-16.
    for (std::size_t i = 0; i < vesk::sync::kMaxHotCacheEntries; ++i) {
      const auto& k = authors[i % authors.size()];
      auto e = *pn::EventBuilder(30617, "refused announcement " + std::to_string(i))
                    .tag({"d", "repo-" + std::to_string(i)})
                    .tag({"clone", "https://git.example/repo-" + std::to_string(i) + ".git"})
                    .tag({"relays", "wss://relay.example"})
                    .sign(k);
      s.index->add_announcement_from_relay(e, e.pubkey, "repo-" + std::to_string(i),
                                           RejectionReason::MaintainerNotYetValid, relay(i));
    }
    const auto owner = authors[0].public_key();
    for (std::size_t i = 0; i < vesk::sync::kMaxUnrecoverableEntries; ++i)
      s.index->add_unrecoverable(random_id(), 30618, relay(i));
    auto ann = *pn::EventBuilder(30617, "accepted").tag({"d", "repo"}).sign(authors[0]);
    s.accepted = ann;
    // Kind, author and d tag of the accepted announcement above, joined as a tags refer to it. All
    // three must agree with that event or no related event would match it.
    const std::string coord = "30617:" + owner.hex() + ":repo";
    bj::array related;
    for (std::size_t i = 0; i < vesk::sync::kMaxRelatedDependencyEntries; ++i) {
      const auto& k = authors[i % authors.size()];
      // Odd entries wait for the accepted repository, even ones for a coordinate that never
      // arrives. Of 1024 entries, 1, 3, ... 1023 match, which is 512; BM_RelatedCandidates checks
      // for exactly this half.
      pn::Tags tags{{"a", i % 2 ? coord : coord + "-other"}};
      auto e = *pn::EventBuilder(1111, "a comment waiting for its repository " + std::to_string(i))
                    .tags(tags)
                    .sign(k);
      s.index->add_related_from_relay(e, {}, {tags[0][1]}, relay(i));
      related.push_back(e.to_json_value());
    }
    s.related_events = bj::serialize(related);
    // Saved before the cold part is filled, because the extra entries are added to the JSON that
    // the index itself wrote.
    if (!s.index->save_to_disk(s.file)) std::abort();
    // The cold index at its bound: fill the saved file's cold part up.
    auto doc = bj::parse([&] {
      std::ifstream in(s.file);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    }());
    // A reference into doc, so doc may be moved from only after the loop below is done with it.
    auto& cold = doc.as_object()["cold_index"].as_object()["entries"].as_object();
    // Starts at the number of entries already saved, so the total ends at the bound rather than
    // above it.
    for (std::size_t i = cold.size(); i < vesk::sync::kMaxColdIndexEntries; ++i)
      cold[random_id().hex()] = bj::object{{"pubkey", owner.hex()},
                                           {"identifier", "repo"},
                                           {"event_type", "State"},
                                           {"relay_hints", bj::array{bj::string(relay(i))}},
                                           {"reason", "MaintainerNotYetValid"},
                                           {"rejected_at_offset_secs", 60}};
    s.text = platform::json::pretty(doc);
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before the restore below opens it.
    std::ofstream(s.file) << s.text;
    // The first index does not know the cold entries added to the JSON; a fresh one takes them in
    // from the file, and BM_Save then writes the full state.
    s.index = std::make_unique<RejectedEventsIndex>(120s, 604800s);
    if (!s.index->restore_from_disk(s.file)) std::abort();
    s.doc = std::move(doc);
    return s;
  }();
  return s;
}

// Parses from memory, while BM_Restore also reads the file and fills an index; the ratio of the
// two includes that extra work.
void BM_BareParse(benchmark::State& state) {
  const auto& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(bj::parse(s.text));
}

void BM_Restore(benchmark::State& state) {
  const auto& s = setup();
  for (auto _ : state) {
    // Building and dropping the index is not part of the restore.
    state.PauseTiming();
    // A new index for each iteration, so that every restore starts from an empty one.
    auto index = std::make_unique<RejectedEventsIndex>(120s, 604800s);
    state.ResumeTiming();
    if (!index->restore_from_disk(s.file)) state.SkipWithError("restore failed");
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
}

void BM_BareEncode(benchmark::State& state) {
  const auto& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(bj::serialize(s.doc));
}

void BM_Save(benchmark::State& state) {
  const auto& s = setup();
  // A separate file, so that the input of BM_Restore stays as setup() left it.
  const auto target = s.dir / "saved.json";
  for (auto _ : state)
    if (!s.index->save_to_disk(target)) state.SkipWithError("save failed");
}

void BM_BareParseRelatedEvents(benchmark::State& state) {
  const auto& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(bj::parse(s.related_events));
}

void BM_RelatedCandidates(benchmark::State& state) {
  const auto& s = setup();
  for (auto _ : state) {
    // Every iteration asks the same shared index, so the lookup has to leave the waiting events in
    // place; if it took them out, the second iteration would fail the count below.
    auto found = s.index->related_candidates_resolved_by(s.accepted);
    if (found.size() != vesk::sync::kMaxRelatedDependencyEntries / 2) state.SkipWithError("wrong candidates");
    benchmark::DoNotOptimize(found);
  }
}

// The fixed count becomes part of the run's name, as in "BM_BareParse/iterations:5", and main
// looks the times up under that name. Times are reported in the unit chosen here, so both runs of
// a ratio need the same unit.
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareEncode)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareParseRelatedEvents)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RelatedCandidates)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setup();
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& s = setup();
  std::printf("file: %zu bytes, %zu hot, %zu cold, %zu unrecoverable, %zu related entries (%s)\n", s.text.size(),
              s.index->hot_len(), s.index->cold_len(), s.index->unrecoverable_len(), s.index->related_len(),
              bench::load_average().c_str());
  // A ratio prints as 0.00 when either run is missing, for example filtered out on the command
  // line or ended with an error, since the reporter keeps no time for it.
  std::printf("restore / bare parse:                      %.2f (goal: at most 3)\n",
              reporter.ratio("BM_Restore/iterations:5", "BM_BareParse/iterations:5"));
  std::printf("save / bare encode:                        %.2f\n",
              reporter.ratio("BM_Save/iterations:5", "BM_BareEncode/iterations:5"));
  std::printf("related candidates / parse of its events:  %.2f\n",
              reporter.ratio("BM_RelatedCandidates", "BM_BareParseRelatedEvents"));
  std::error_code ec;
  // With an error code passed in, a failed removal does not throw and the program still ends
  // normally.
  std::filesystem::remove_all(s.dir, ec);
  benchmark::Shutdown();
  return 0;
}
