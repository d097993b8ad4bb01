// Save throughput and latency with 1, 64 and 512 concurrent producers, for
// the LMDB store (real file system, every commit synced) and the in-memory
// store. Each LMDB figure is printed with its goal as a ratio, and the
// in-memory run of the same producer count as the reference.
//
//   bench_store_save            (quick)
//   bench_store_save --events N total events per run with 64 or more producers
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "pellam/memory_database.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include "bench/runner.hpp"
#include "varnel/src/store/varnel.hpp"

namespace pn = platform::nostr;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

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

struct Figures {
  double per_second = 0, p99_ms = 0, median_ms = 0, batch = 0;
};

Figures run(Runner& rt, corvex::Corvex& db, std::uint32_t run_id, int producers,
            std::uint32_t total) {
  std::vector<double> lat(total);
  std::atomic<std::uint32_t> next{0};
  auto start = Clock::now();
  auto producer = [&]() -> asio::awaitable<void> {
    while (true) {
      std::uint32_t n = next.fetch_add(1);
      if (n >= total) co_return;
      auto e = make(run_id, n);
      auto s = Clock::now();
      auto r = co_await db.save_event(e);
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

// The floor under every synced commit: one 4 KiB write plus fdatasync on
// the same file system, median of 50.
double fsync_ms(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto file = dir / "fsync-probe";
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0) return 0;
  std::vector<char> page(4096, 'x');
  std::vector<double> t;
  for (int i = 0; i < 50; ++i) {
    auto s = Clock::now();
    if (::pwrite(fd, page.data(), page.size(), static_cast<off_t>(i) * 4096) < 0) break;
    ::fdatasync(fd);
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
  }
  ::close(fd);
  std::filesystem::remove(file);
  std::sort(t.begin(), t.end());
  return t.empty() ? 0 : t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t big = 20000;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--events") == 0 && i + 1 < argc) big = static_cast<std::uint32_t>(std::stoul(argv[++i]));
  Runner rt(std::max(2u, std::thread::hardware_concurrency()));
  // Beside the program, on the build tree's (real) file system.
  auto base = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bench-store-save.tmp";
  double sync_ms = fsync_ms(base);
  std::filesystem::remove_all(base);
  std::printf("store_save: saves through Corvex; LMDB on %s with synced commits; one 4 KiB write+fdatasync there: "
              "%.2f ms (so at most %.0f synced commits/s)\n",
              base.c_str(), sync_ms, sync_ms > 0 ? 1000.0 / sync_ms : 0.0);
  std::uint32_t run_id = 0;
  for (int producers : {1, 64, 512}) {
    std::uint32_t total = producers == 1 ? 500 : big;
    std::filesystem::remove_all(base);
    varnel::store::VarnelBuilder b(base);
    auto opened = rt.run(varnel::store::Varnel::build(std::move(b)));
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
      return 1;
    }
    auto lmdb_db = *opened;
    auto l = run(rt, *lmdb_db, ++run_id, producers, total);
    const auto& st = lmdb_db->writer_stats();
    l.batch = static_cast<double>(st.items.load()) / std::max<std::uint64_t>(1, st.batches.load());
    std::uint64_t largest = st.largest_batch.load();
    lmdb_db.reset();
    std::filesystem::remove_all(base);

    pellam::MemoryDatabase mem(pellam::MemoryStore(std::nullopt, pellam::MemoryOptions{}));
    auto m = run(rt, mem, ++run_id, producers, total);

    std::printf("  %3d producers, %5u events: LMDB %8.0f events/s (goal 20000: %.2fx), median %.2f ms, p99 %.2f ms "
                "(goal 20 ms: %.2fx), mean batch %.1f, largest %lu | memory %9.0f events/s, p99 %.3f ms | "
                "LMDB/memory throughput %.3f | batch commit %.2f ms = %.1fx fdatasync\n",
                producers, total, l.per_second, l.per_second / 20000.0, l.median_ms, l.p99_ms, l.p99_ms / 20.0, l.batch,
                static_cast<unsigned long>(largest), m.per_second, m.p99_ms, l.per_second / m.per_second,
                1000.0 * l.batch / l.per_second, sync_ms > 0 ? 1000.0 * l.batch / l.per_second / sync_ms : 0.0);
  }
  return 0;
}
