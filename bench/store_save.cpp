// Save throughput and latency with 1, 64 and 512 concurrent producers, for
// the LMDB store (real file system, every commit synced) and the in-memory
// store. Each producer keeps one save in flight (it sends the next event when
// the previous one is answered), as a client that waits for each OK does.
//
// Every LMDB figure is printed with its goal as a ratio and with the disk's
// own figures from the same run: one small write+fdatasync, and the write
// bandwidth of a larger one. From those and the bytes LMDB actually wrote
// per commit, the run prints the ceiling that this disk puts on closed-loop
// producers, so a missed goal can be told apart from slow code.
//
//   bench_store_save            (quick)
//   bench_store_save --events N total events per run with 64 or more producers
//   bench_store_save --producers P  only that many producers
//   bench_store_save --memory-only  the in-memory store alone (for profiling)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/runner.hpp"
#include "pellam/memory_database.hpp"
#include "varnel/src/store/varnel.hpp"

namespace pn = platform::nostr;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

using bench::load_average;
using bench::Runner;

pn::Event make(std::uint32_t run, std::uint32_t n) {
  pn::Event e;
  std::mt19937_64 r((static_cast<std::uint64_t>(run) << 32) | n);
  for (auto& b : e.id.bytes) b = static_cast<std::uint8_t>(r());
  for (auto& b : e.pubkey.bytes) b = static_cast<std::uint8_t>(r() % 64);
  e.created_at = 1700000000 + n;
  e.kind = 1630;
  e.tags = {{"e", std::string(64, 'a')}, {"p", std::string(64, 'b')}, {"a", "30617:" + std::string(64, 'c') + ":repo"}};
  e.content = std::string(250, 'x');
  e.sig.bytes.fill(0x33);
  return e;
}

// Bytes this process has handed to write calls so far (its only writer
// during a run is the store).
std::uint64_t io_written() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

struct Figures {
  double per_second = 0, p99_ms = 0, median_ms = 0;
};

Figures run(Runner& rt, corvex::Corvex& db, std::uint32_t run_id, int producers, std::uint32_t total) {
  // Made before the clock starts, so the figures are the store's alone.
  std::vector<pn::Event> events;
  events.reserve(total);
  for (std::uint32_t n = 0; n < total; ++n) events.push_back(make(run_id, n));
  std::vector<double> lat(total);
  std::atomic<std::uint32_t> next{0};
  auto start = Clock::now();
  auto producer = [&]() -> asio::awaitable<void> {
    while (true) {
      std::uint32_t n = next.fetch_add(1);
      if (n >= total) co_return;
      auto s = Clock::now();
      auto r = co_await db.save_event(events[n]);
      lat[n] = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
      if (!r || !r->is_success()) std::fprintf(stderr, "save failed\n");
    }
  };
  std::vector<std::future<void>> running;
  for (int p = 0; p < producers; ++p) running.push_back(asio::co_spawn(rt.context(), producer(), asio::use_future));
  for (auto& f : running) f.get();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(lat.begin(), lat.end());
  Figures f;
  f.per_second = total / secs;
  f.median_ms = lat[lat.size() / 2];
  f.p99_ms = lat[std::min(lat.size() - 1, static_cast<std::size_t>(lat.size() * 0.99))];
  return f;
}

// Overwrites `pages` 4 KiB pages of a preallocated 64 MiB file at random
// places, then one fdatasync, on the same file system; median of `rounds`.
// One page measures the fixed cost of a synced write; many pages measure
// what each further page scattered through the file adds, which is how a
// commit writes its pages.
double sync_probe_ms(const std::filesystem::path& dir, int pages, int rounds) {
  std::filesystem::create_directories(dir);
  auto file = dir / "fsync-probe";
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0) return 0;
  constexpr off_t kSpan = 16384;  // pages
  std::vector<char> block(std::size_t{1} << 20, 'x');
  bool ok = true;
  for (off_t off = 0; ok && off < kSpan * 4096; off += static_cast<off_t>(block.size()))
    ok = ::pwrite(fd, block.data(), block.size(), off) == static_cast<ssize_t>(block.size());
  ok = ok && ::fdatasync(fd) == 0;
  std::mt19937_64 rng(5);
  std::vector<double> t;
  for (int r = 0; r < rounds && ok; ++r) {
    auto s = Clock::now();
    for (int i = 0; i < pages && ok; ++i)
      ok = ::pwrite(fd, block.data(), 4096, static_cast<off_t>(rng() % kSpan) * 4096) == 4096;
    ok = ok && ::fdatasync(fd) == 0;
    if (ok) t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
  }
  ::close(fd);
  std::filesystem::remove(file);
  std::sort(t.begin(), t.end());
  return t.empty() ? 0 : t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t big = 20000;
  std::vector<int> producer_counts = {1, 64, 512};
  bool memory_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--events") == 0 && i + 1 < argc) big = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    if (std::strcmp(argv[i], "--producers") == 0 && i + 1 < argc) producer_counts = {std::stoi(argv[++i])};
    if (std::strcmp(argv[i], "--memory-only") == 0) memory_only = true;
  }
  Runner rt(std::max(2u, platform::async::usable_cpus()));
  // Beside the program, on the build tree's (real) file system.
  auto base = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bench-store-save.tmp";
  std::filesystem::remove_all(base);
  const double sync_ms = sync_probe_ms(base, 1, 50);
  const double many_ms = sync_probe_ms(base, 256, 15);
  const double page_ms = many_ms > sync_ms ? (many_ms - sync_ms) / 255.0 : 0.0;
  std::filesystem::remove_all(base);
  std::printf("store_save (%s): saves through Corvex, one in flight per producer; LMDB on %s, every commit synced\n",
              load_average().c_str(), base.parent_path().c_str());
  std::printf("  disk reference: one 4 KiB write+fdatasync %.2f ms (at most %.0f synced writes/s); 256 scattered 4 KiB "
              "pages+fdatasync %.2f ms, so %.3f ms per further page\n",
              sync_ms, sync_ms > 0 ? 1000.0 / sync_ms : 0.0, many_ms, page_ms);
  std::uint32_t run_id = 0;
  for (int producers : producer_counts) {
    std::uint32_t total = producers == 1 ? 500 : big;
    if (memory_only) {
      pellam::MemoryDatabase mem(pellam::MemoryStore(std::nullopt, pellam::MemoryOptions{}));
      auto m = run(rt, mem, ++run_id, producers, total);
      std::printf("  %3d producers, %5u events (%s): memory %8.0f events/s, median %.3f ms, p99 %.3f ms\n", producers,
                  total, load_average().c_str(), m.per_second, m.median_ms, m.p99_ms);
      continue;
    }
    std::filesystem::remove_all(base);
    varnel::store::VarnelBuilder b(base);
    auto opened = rt.run(varnel::store::Varnel::build(std::move(b)));
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
      return 1;
    }
    auto lmdb_db = *opened;
    std::string load_before = load_average();
    std::uint64_t io_before = io_written();
    auto l = run(rt, *lmdb_db, ++run_id, producers, total);
    std::uint64_t written = io_written() - io_before;
    const auto& st = lmdb_db->writer_stats();
    std::uint64_t batches = std::max<std::uint64_t>(1, st.batches.load());
    double mean_batch = static_cast<double>(st.items.load()) / static_cast<double>(batches);
    std::uint64_t largest = st.largest_batch.load();
    double apply_ms = st.apply_ns.load() / 1e6 / static_cast<double>(batches);
    double commit_call_ms = st.commit_ns.load() / 1e6 / static_cast<double>(batches);
    lmdb_db.reset();
    std::filesystem::remove_all(base);

    pellam::MemoryDatabase mem(pellam::MemoryStore(std::nullopt, pellam::MemoryOptions{}));
    auto m = run(rt, mem, ++run_id, producers, total);

    double commit_ms = 1000.0 * mean_batch / l.per_second;
    double bytes_per_event = static_cast<double>(written) / total;
    std::printf("  %3d producers, %5u events (%s): LMDB %7.0f events/s (goal 20000: %.2fx), median %.2f ms, p99 %.2f ms "
                "(goal 20 ms: %.2fx), mean batch %.1f, largest %lu | memory %8.0f events/s, p99 %.3f ms | "
                "LMDB/memory throughput %.3f\n",
                producers, total, load_before.c_str(), l.per_second, l.per_second / 20000.0, l.median_ms, l.p99_ms,
                l.p99_ms / 20.0, mean_batch, static_cast<unsigned long>(largest), m.per_second, m.p99_ms,
                l.per_second / m.per_second);
    // What the disk allows: a commit is two synced writes in sequence (its
    // pages, then the meta page that makes them current), each page of the
    // first costing what the probe says; with one save in flight per
    // producer a commit holds at most `producers` events.
    double pages_per_event = bytes_per_event / 4096.0;
    double floor_ms = 2.0 * sync_ms + producers * pages_per_event * page_ms;
    double ceiling = floor_ms > 0 ? producers * 1000.0 / floor_ms : 0.0;
    std::printf("      per batch %.2f ms = %.1fx one fdatasync: applying %.2f ms, commit call %.2f ms; %.0f KiB written "
                "per commit (%.1f pages per event)\n",
                commit_ms, sync_ms > 0 ? commit_ms / sync_ms : 0.0, apply_ms, commit_call_ms,
                written / 1024.0 / static_cast<double>(batches), pages_per_event);
    std::printf("      disk floor for a full batch of %d: 2 x %.2f ms + %d x %.1f pages x %.3f ms = %.2f ms, so at most "
                "%.0f events/s (goal/ceiling %.2f; measured/ceiling %.2f)\n",
                producers, sync_ms, producers, pages_per_event, page_ms, floor_ms, ceiling,
                ceiling > 0 ? 20000.0 / ceiling : 0.0, ceiling > 0 ? l.per_second / ceiling : 0.0);
  }
  std::printf("store_save done (%s)\n", load_average().c_str());
  return 0;
}
