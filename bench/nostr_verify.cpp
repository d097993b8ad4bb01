// Ingest validation cost: reading an event from its JSON text, recomputing
// its id and checking its signature, against the bare BIP-340 verification
// (secp256k1_schnorrsig_verify with an already parsed key) on the same
// events. Prints the rate of full validation as a fraction of the raw rate.
#include <benchmark/benchmark.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/message.hpp"
#include "platform/nostr/secp.hpp"
#include "ratio_reporter.hpp"

namespace pn = platform::nostr;

namespace {

struct Corpus {
  std::vector<std::string> texts;
  std::vector<pn::Event> events;
  std::vector<secp256k1_xonly_pubkey> keys;
};

// Typical relay traffic: short notes and repository events with a few tags,
// from a handful of authors.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    std::vector<pn::Keys> authors;
    for (int i = 0; i < 8; ++i) authors.push_back(pn::Keys::generate());
    for (int i = 0; i < 256; ++i) {
      const auto& k = authors[i % authors.size()];
      auto e = *pn::EventBuilder(i % 3 ? 1 : 30617, "event number " + std::to_string(i) +
                                                       " with some ordinary text, a \"quote\" and a newline\n")
                    .tag({"d", "repo-" + std::to_string(i)})
                    .tag({"p", k.public_key().hex()})
                    .tag({"t", "nostr"})
                    .created_at(1700000000 + i)
                    .sign(k);
      c.texts.push_back(e.to_json());
      secp256k1_xonly_pubkey x;
      if (!secp256k1_xonly_pubkey_parse(pn::secp_context(), &x, e.pubkey.data())) std::abort();
      c.keys.push_back(x);
      c.events.push_back(std::move(e));
    }
    return c;
  }();
  return c;
}

void BM_RawSchnorrVerify(benchmark::State& state) {
  const auto& c = corpus();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& e = c.events[i];
    int ok = secp256k1_schnorrsig_verify(pn::secp_context(), e.sig.data(), e.id.data(), 32, &c.keys[i]);
    if (!ok) state.SkipWithError("raw verification failed");
    benchmark::DoNotOptimize(ok);
    i = (i + 1) % c.events.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ParseIdAndVerify(benchmark::State& state) {
  const auto& c = corpus();
  std::size_t i = 0;
  for (auto _ : state) {
    auto e = pn::Event::from_json(c.texts[i]);
    bool ok = e && e->verify();
    if (!ok) state.SkipWithError("full validation failed");
    benchmark::DoNotOptimize(ok);
    i = (i + 1) % c.events.size();
  }
  state.SetItemsProcessed(state.iterations());
}

// The ingest path as the relay sees it: a client's EVENT message.
void BM_EventMessageAndVerify(benchmark::State& state) {
  const auto& c = corpus();
  static const std::vector<std::string> messages = [&] {
    std::vector<std::string> m;
    for (const auto& e : c.events) m.push_back(pn::client_event(e));
    return m;
  }();
  std::size_t i = 0;
  for (auto _ : state) {
    auto m = pn::parse_client_message(messages[i]);
    bool ok = m && std::get<pn::ClientEvent>(*m).event.verify();
    if (!ok) state.SkipWithError("full validation failed");
    benchmark::DoNotOptimize(ok);
    i = (i + 1) % messages.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ParseOnly(benchmark::State& state) {
  const auto& c = corpus();
  std::size_t i = 0;
  for (auto _ : state) {
    auto e = pn::Event::from_json(c.texts[i]);
    benchmark::DoNotOptimize(e);
    i = (i + 1) % c.events.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_IdOnly(benchmark::State& state) {
  const auto& c = corpus();
  std::size_t i = 0;
  for (auto _ : state) {
    auto id = c.events[i].compute_id();
    benchmark::DoNotOptimize(id);
    i = (i + 1) % c.events.size();
  }
  state.SetItemsProcessed(state.iterations());
}

// The same with a new author for every event, so that no parsed key can be
// reused: the worst case for ingest.
const Corpus& distinct_authors() {
  static const Corpus c = [] {
    Corpus c;
    for (int i = 0; i < 256; ++i) {
      auto k = pn::Keys::generate();
      auto e = *pn::EventBuilder(1, "a note from a new author " + std::to_string(i)).created_at(1700000000 + i).sign(k);
      c.texts.push_back(e.to_json());
      secp256k1_xonly_pubkey x;
      if (!secp256k1_xonly_pubkey_parse(pn::secp_context(), &x, e.pubkey.data())) std::abort();
      c.keys.push_back(x);
      c.events.push_back(std::move(e));
    }
    return c;
  }();
  return c;
}

void BM_ParseIdAndVerifyNewAuthors(benchmark::State& state) {
  const auto& c = distinct_authors();
  std::size_t i = 0;
  for (auto _ : state) {
    auto e = pn::Event::from_json(c.texts[i]);
    bool ok = e && e->verify();
    if (!ok) state.SkipWithError("full validation failed");
    benchmark::DoNotOptimize(ok);
    i = (i + 1) % c.events.size();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawSchnorrVerify);
BENCHMARK(BM_ParseIdAndVerifyNewAuthors);
BENCHMARK(BM_ParseIdAndVerify);
BENCHMARK(BM_EventMessageAndVerify);
BENCHMARK(BM_ParseOnly);
BENCHMARK(BM_IdOnly);

// Keeps the time per iteration of every run so that the ratio can be
// printed after the table.
// Both loops in alternating slices of one pass over the corpus, so that
// the load of other processes falls on both alike. Returns raw/full.
double interleaved_ratio(const Corpus& c, int rounds) {
  using clock = std::chrono::steady_clock;
  clock::duration raw{}, full{};
  int sink = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = clock::now();
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      const auto& e = c.events[i];
      sink += secp256k1_schnorrsig_verify(pn::secp_context(), e.sig.data(), e.id.data(), 32, &c.keys[i]);
    }
    auto t1 = clock::now();
    for (const auto& t : c.texts) {
      auto e = pn::Event::from_json(t);
      sink += e && e->verify();
    }
    auto t2 = clock::now();
    raw += t1 - t0;
    full += t2 - t1;
  }
  benchmark::DoNotOptimize(sink);
  return std::chrono::duration<double>(raw).count() / std::chrono::duration<double>(full).count();
}

}  // namespace

int main(int argc, char** argv) {
  // The machines are shared and noisy: by default, repeat the runs in
  // random order and compare medians.
  std::vector<char*> args(argv, argv + argc);
  static char rep[] = "--benchmark_repetitions=5";
  static char mix[] = "--benchmark_enable_random_interleaving=true";
  static char agg[] = "--benchmark_report_aggregates_only=true";
  static char min[] = "--benchmark_min_time=0.2";
  if (argc == 1) args.insert(args.end(), {rep, mix, agg, min});
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  corpus();
  distinct_authors();
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double raw = reporter.ns("BM_RawSchnorrVerify");
  double full = reporter.ns("BM_ParseIdAndVerify");
  double fresh = reporter.ns("BM_ParseIdAndVerifyNewAuthors");
  double message = reporter.ns("BM_EventMessageAndVerify");
  if (raw > 0 && full > 0) {
    std::printf("full validation rate %.0f/s, raw verify rate %.0f/s: ratio %.3f (goal >= 0.9)\n", 1e9 / full,
                1e9 / raw, raw / full);
  }
  if (raw > 0 && message > 0) {
    std::printf("EVENT message read and validated %.0f/s: ratio %.3f to raw verify\n", 1e9 / message, raw / message);
  }
  if (raw > 0 && fresh > 0) {
    std::printf("full validation with a new author per event %.0f/s: ratio %.3f to raw verify\n", 1e9 / fresh,
                raw / fresh);
  }
  std::printf("interleaved, same authors: full validation at %.3f of the raw verify rate (goal >= 0.9)\n",
              interleaved_ratio(corpus(), 20));
  std::printf("interleaved, a new author per event: full validation at %.3f of the raw verify rate\n",
              interleaved_ratio(distinct_authors(), 20));
  benchmark::Shutdown();
  return 0;
}
