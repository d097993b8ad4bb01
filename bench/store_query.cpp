// Query latency of the LMDB store over a corpus of repository events.
//
//   bench_store_query            100,000 events (quick)
//   bench_store_query --full     1,000,000 events
//   bench_store_query --events N
//   bench_store_query --only NAME   only the patterns whose name starts with NAME, twenty times as often
//   bench_store_query --keep     keep the loaded store, and reuse one kept by an earlier run of the same size
//
// Prints, per query pattern, the median and p99 latency through the Corvex
// facade (blocking pool, read transaction, copy-out) and each p99 as a ratio
// of the 5 ms goal; paging a prolific author back with `until` compares the
// last page with the first in the same run.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include "bench/runner.hpp"
#include "varnel/src/store/varnel.hpp"

namespace pn = platform::nostr;
namespace asio = boost::asio;
using namespace varnel::store;
using Clock = std::chrono::steady_clock;

namespace {

using bench::load_average;
using bench::Runner;

pn::PublicKey author_key(std::uint32_t i) {
  pn::PublicKey k;
  std::mt19937_64 r(i * 7919 + 13);
  for (auto& b : k.bytes) b = static_cast<std::uint8_t>(r());
  return k;
}

pn::EventId event_id(std::uint32_t n) {
  pn::EventId id;
  std::mt19937_64 r(n * 104729ull + 7);
  for (auto& b : id.bytes) b = static_cast<std::uint8_t>(r());
  return id;
}

struct Corpus {
  std::uint32_t events = 100000;
  std::uint32_t authors = 2000;
  std::uint32_t prolific = 0;  // author index of the prolific author
  std::uint32_t repos_per_author = 3;
};

// Event n of the corpus: a mix of announcements, states, patches, pull
// requests and statuses with e/p/a tags; about half by one prolific author.
pn::Event make(const Corpus& c, std::uint32_t n, std::mt19937_64& rng) {
  pn::Event e;
  e.id = event_id(n);
  bool prolific = rng() % 2 == 0;
  std::uint32_t author = prolific ? c.prolific : 1 + static_cast<std::uint32_t>(rng() % (c.authors - 1));
  e.pubkey = author_key(author);
  e.created_at = 1600000000 + n;  // distinct seconds, older first
  std::uint32_t repo_owner = static_cast<std::uint32_t>(rng() % c.authors);
  std::string repo = "repo-" + std::to_string(rng() % c.repos_per_author);
  std::string coord_text = "30617:" + author_key(repo_owner).hex() + ":" + repo;
  int pick = static_cast<int>(rng() % 100);
  if (pick < 3) {
    e.kind = 30617;
    e.tags = {{"d", "repo-" + std::to_string(n % c.repos_per_author)}, {"name", "project"}, {"clone", "https://git.example/x.git"}};
  } else if (pick < 8) {
    e.kind = 30618;
    e.tags = {{"d", "repo-" + std::to_string(n % c.repos_per_author)}, {"refs/heads/main", std::string(40, 'a')}};
  } else if (pick < 40) {
    e.kind = pick < 25 ? 1617 : 1618;
    e.tags = {{"a", coord_text}, {"p", author_key(repo_owner).hex()}, {"t", "root"}};
    if (rng() % 100 == 0)
      for (int i = 0; i < 60; ++i) e.tags.push_back({"p", author_key(static_cast<std::uint32_t>(rng() % c.authors)).hex()});
    e.content = std::string(300, 'p');
    if (rng() % 100 == 0) e.content += " needle ";
  } else {
    e.kind = static_cast<pn::Kind>(1630 + rng() % 4);
    std::uint32_t target = n > 0 ? static_cast<std::uint32_t>(rng() % n) : 0;
    e.tags = {{"e", event_id(target).hex(), "", "root"}, {"a", coord_text}, {"p", author_key(repo_owner).hex()}};
    e.content = "status";
  }
  e.sig.bytes.fill(0x42);
  return e;
}

struct Stats {
  double median_ms = 0, p99_ms = 0;
};
Stats stats_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Stats s;
  if (v.empty()) return s;
  s.median_ms = v[v.size() / 2];
  s.p99_ms = v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.99))];
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Corpus c;
  std::string only;  // run only the patterns whose name starts with this (for profiling)
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--full") == 0) c.events = 1000000;
    if (std::strcmp(argv[i], "--events") == 0 && i + 1 < argc) c.events = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
    if (std::strcmp(argv[i], "--keep") == 0) keep = true;
  }
  // Beside the program, on the build tree's (real) file system.
  auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bench-store-query.tmp";
  // A kept store names its size in a marker file written after a complete load.
  auto marker = dir / "corpus-events";
  bool reuse = false;
  if (keep) {
    std::ifstream in(marker);
    std::uint32_t n = 0;
    reuse = static_cast<bool>(in >> n) && n == c.events;
  }
  auto finish = [&] {
    if (!keep) std::filesystem::remove_all(dir);
  };
  if (!reuse) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }

  // Load straight through the engine in large transactions (setup, not measured).
  auto t0 = Clock::now();
  if (!reuse) {
    VarnelBuilder b(dir);
    auto db = lmdb::Lmdb::from_builder(b);
    if (!db) {
      std::fprintf(stderr, "open: %s\n", db.error().display().c_str());
      return 1;
    }
    flatbuffers::FlatBufferBuilder fbb(70000);
    std::mt19937_64 rng(42);
    for (std::uint32_t n = 0; n < c.events;) {
      auto txn = lmdb::Txn::begin(db->raw_env(), false);
      for (std::uint32_t k = 0; k < 20000 && n < c.events; ++k, ++n) {
        auto r = db->save_event_with_txn(txn->get(), fbb, make(c, n, rng));
        if (!r) {
          std::fprintf(stderr, "save: %s\n", r.error().display().c_str());
          return 1;
        }
      }
      if (!txn->commit()) return 1;
    }
    if (keep) std::ofstream(marker) << c.events << "\n";
  }
  double load_s = std::chrono::duration<double>(Clock::now() - t0).count();

  Runner rt(std::max(2u, platform::async::usable_cpus()));
  VarnelBuilder b(dir);
  auto opened = rt.run(Varnel::build(std::move(b)));
  if (!opened) return 1;
  std::shared_ptr<Varnel> db = *opened;

  struct stat st {};
  ::stat((dir / "data.mdb").c_str(), &st);
  double bytes_per_event = static_cast<double>(st.st_blocks) * 512.0 / c.events;
  auto total = rt.run(db->count(pn::Filter()));
  if (reuse)
    std::printf("store_query (%s): %u events, kept from an earlier run; count %zu; %.0f bytes on disk per event\n",
                load_average().c_str(), c.events, total ? *total : 0, bytes_per_event);
  else
    std::printf("store_query (%s): %u events loaded in %.1f s (%.0f events/s); count %zu; %.0f bytes on disk per event\n",
                load_average().c_str(), c.events, load_s, c.events / load_s, total ? *total : 0, bytes_per_event);
  {
    // Where the bytes go: pages in use per database (the records, then the
    // seven indexes), against the file's pages; the rest is free pages left
    // by the large loading transactions, which later writes reuse.
    const auto& e = db->engine();
    auto txn = lmdb::Txn::begin(e.raw_env(), true);
    MDB_envinfo info{};
    mdb_env_info(e.raw_env(), &info);
    std::string line;
    std::size_t used = 0;
    const std::pair<const char*, MDB_dbi> dbs[] = {{"records", e.events}, {"ci", e.ci_index}, {"aci", e.ac_index},
                                                   {"akci", e.akc_index}, {"kci", e.kc_index}, {"tci", e.tc_index},
                                                   {"atci", e.atc_index}, {"ktci", e.ktc_index}};
    for (const auto& [name, dbi] : dbs) {
      MDB_stat ms{};
      if (!txn || mdb_stat(txn->get(), dbi, &ms) != 0) continue;
      std::size_t pages = ms.ms_branch_pages + ms.ms_leaf_pages + ms.ms_overflow_pages;
      used += pages;
      line += " " + std::string(name) + " " + std::to_string(pages * 4096 / c.events);
    }
    std::printf("  bytes in use per event:%s; all databases %zu of %zu file pages in use\n", line.c_str(), used,
                static_cast<std::size_t>(info.me_last_pgno + 1));
  }

  std::mt19937_64 rng(7);
  auto rnd_author = [&] { return author_key(1 + static_cast<std::uint32_t>(rng() % (c.authors - 1))); };
  auto time_query = [&](const char* name, auto make_filter, int runs, bool count_too = false) {
    if (!only.empty() && std::string_view(name).substr(0, only.size()) != only) return;
    if (!only.empty()) runs *= 20;
    std::vector<double> lat, cnt;
    std::size_t results = 0;
    for (int i = 0; i < runs; ++i) {
      pn::Filter f = make_filter();
      auto s = Clock::now();
      auto r = rt.run(db->query(f));
      lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      if (r) results += r->size();
      if (count_too) {
        auto s2 = Clock::now();
        (void)rt.run(db->count(f));
        cnt.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s2).count());
      }
    }
    auto q = stats_of(lat);
    std::printf("  %-28s median %7.3f ms  p99 %7.3f ms  p99/goal(5 ms) %5.2f  avg results %.0f\n", name, q.median_ms,
                q.p99_ms, q.p99_ms / 5.0, static_cast<double>(results) / runs);
    if (count_too) {
      auto cs = stats_of(cnt);
      std::printf("  %-28s median %7.3f ms  p99 %7.3f ms\n", (std::string(name) + " (count)").c_str(), cs.median_ms,
                  cs.p99_ms);
    }
  };
  const int runs = 300;
  time_query("ids (20)", [&] {
    pn::Filter f;
    for (int i = 0; i < 20; ++i) f.add_id(event_id(static_cast<std::uint32_t>(rng() % c.events)));
    return f;
  }, runs);
  time_query("author+kind, limit 500", [&] { return pn::Filter().add_author(rnd_author()).add_kind(1617).with_limit(500); }, runs, true);
  time_query("coordinate (kind, author, #d)", [&] {
    return pn::Filter().add_kind(30617).add_author(rnd_author()).add_tag('d', "repo-1").with_limit(500);
  }, runs);
  time_query("#a, limit 500", [&] {
    return pn::Filter().add_tag('a', "30617:" + rnd_author().hex() + ":repo-" + std::to_string(rng() % 3)).with_limit(500);
  }, runs, true);
  time_query("#e, limit 500", [&] {
    return pn::Filter().add_tag('e', event_id(static_cast<std::uint32_t>(rng() % c.events)).hex()).with_limit(500);
  }, runs);
  time_query("#p, limit 500", [&] { return pn::Filter().add_tag('p', rnd_author().hex()).with_limit(500); }, runs, true);
  time_query("kinds 1630-1633 + #p, limit 500", [&] {
    return pn::Filter().add_kind(1630).add_kind(1631).add_kind(1632).add_kind(1633).add_tag('p', rnd_author().hex()).with_limit(500);
  }, runs);
  time_query("search, limit 500", [&] { return pn::Filter().with_search("NEEDLE").with_limit(500); }, 20);

  if (!only.empty()) {
    db.reset();
    finish();
    return 0;
  }
  // Paging a prolific author back with `until`. The first walk meets some
  // pages cold; the pages are then timed again, first and last interleaved,
  // so both are equally warm and the ratio shows what the seek costs.
  {
    std::uint64_t page_size = std::max<std::uint64_t>(10, c.events / 2 / 1000 / 2);
    if (page_size > 500) page_size = 500;
    auto page_filter = [&](std::optional<std::uint64_t> until) {
      pn::Filter f = pn::Filter().add_author(author_key(c.prolific)).with_limit(page_size);
      if (until) f.with_until(*until);
      return f;
    };
    auto timed = [&](std::optional<std::uint64_t> until, std::optional<std::uint64_t>* next) {
      auto s = Clock::now();
      auto r = rt.run(db->query(page_filter(until)));
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
      if (next) *next = r && !r->empty() ? std::optional<std::uint64_t>(r->back().created_at - 1) : std::nullopt;
      return r && !r->empty() ? ms : -1.0;
    };
    std::vector<std::optional<std::uint64_t>> untils;
    std::vector<double> all;
    std::optional<std::uint64_t> until;
    while (untils.size() < 1000) {
      std::optional<std::uint64_t> next;
      double ms = timed(until, &next);
      if (ms < 0) break;
      untils.push_back(until);
      all.push_back(ms);
      if (!next) break;
      until = next;
    }
    std::size_t pages = untils.size();
    std::size_t k = std::min<std::size_t>(20, pages / 2);
    auto mean = [](const std::vector<double>& v, std::size_t from, std::size_t n) {
      double sum = 0;
      for (std::size_t i = 0; i < n; ++i) sum += v[from + i];
      return n ? sum / static_cast<double>(n) : 0.0;
    };
    double cold_first = mean(all, 0, k), cold_last = mean(all, pages - k, k);
    std::vector<double> first, last;
    for (int round = 0; round < 5; ++round) {
      for (std::size_t i = 0; i < k; ++i) {
        first.push_back(timed(untils[i], nullptr));
        last.push_back(timed(untils[pages - 1 - i], nullptr));
      }
    }
    auto fs = stats_of(first), ls = stats_of(last), s = stats_of(all);
    std::printf("  %-28s %zu pages of %lu: first walk: first pages %.3f ms, last pages %.3f ms (last/first %.2f), p99 "
                "%.3f ms; again, interleaved: first pages median %.3f ms, last pages median %.3f ms, last/first %.2f\n",
                "prolific author paged back", pages, static_cast<unsigned long>(page_size), cold_first, cold_last,
                cold_last / std::max(cold_first, 1e-9), s.p99_ms, fs.median_ms, ls.median_ms,
                ls.median_ms / std::max(fs.median_ms, 1e-9));
  }
  std::printf("store_query done (%s)\n", load_average().c_str());
  db.reset();
  finish();
  return 0;
}
