// The real server's memory and threads follow what it holds and the CPUs it
// may use. A burst of writes from many clients at once is written in bounded
// batches, and once it has been stored and a quiet checkpoint ran, what it
// freed has left the resident set and what stays in use is bounded by the
// largest batch. Under `taskset` with two CPUs the server runs two runtime
// threads and a pool sized for two.
// bench_load_memory measures both loads at full size.
#include "support/held_memory.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/eventually.hpp"
#include "support/metrics_scrape.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"

using namespace std::chrono_literals;
using vesk::testing::eventually;
using vesk::testing::gauge_on;
using vesk::testing::resting_rss_anon_mib;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;

namespace {

constexpr auto kCheckpointEvery = 500ms;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

double mib(long bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The largest "Processed batch of N operations" in the server's log.
std::size_t largest_batch(const std::string& log) {
  const std::string key = "Processed batch of ";
  std::size_t most = 0;
  for (auto at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
    most = std::max<std::size_t>(most, std::strtoull(log.c_str() + at + key.size(), nullptr, 10));
  return most;
}

long threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  return -1;
}

}  // namespace

TEST(LoadMemory, ABurstOfWritesFromManyClientsIsBackNearWhereItBeganAfterTheNextCheckpoint) {
  constexpr std::size_t kEvents = 12000;
  const auto messages = vesk::testing::signed_list_messages(kEvents);
  ServerOptions options;
  options.env = {{"VESK_TEST", "1"},
                 {"VESK_TEST_CHECKPOINT_MS", std::to_string(kCheckpointEvery.count())},
                 {"VESK_LOG_LEVEL", "info,varnel::store::ingester=debug"}};
  ServerProcess server;
  ASSERT_TRUE(server.start(options)) << server.output();
  const pid_t pid = server.child().pid();
  std::this_thread::sleep_for(4 * kCheckpointEvery);
  const long before = gauge_on(server.port(), "vesk_heap_in_use_bytes");
  const auto rss_before = resting_rss_anon_mib(pid, 2 * kCheckpointEvery);
  ASSERT_GE(before, 0) << "no vesk_heap_in_use_bytes on /metrics";

  // 100 clients with 58 events each in flight: more than a write batch takes.
  ASSERT_EQ(vesk::testing::publish_burst(server.port(), messages, 100), kEvents) << server.output();
  EXPECT_LE(largest_batch(server.output()), 2048u);
  // A few checkpoints later, the last ones with nothing to do.
  std::this_thread::sleep_for(6 * kCheckpointEvery);
  if (kSanitized) {
    // The writer's bound and the release after the burst ran; the figures
    // are glibc's heap, and a sanitized server allocates through its
    // sanitizer, which keeps freed memory in quarantine on purpose.
    EXPECT_EQ(server.stop(), 0) << server.output();
    return;
  }
  double after = 0, rss_after = 0;
  const bool back = eventually(
      [&] {
        after = mib(gauge_on(server.port(), "vesk_heap_in_use_bytes"));
        rss_after = resting_rss_anon_mib(pid, 2 * kCheckpointEvery).value_or(0);
        // What stays in use: the pages LMDB keeps from the largest write
        // batch and the ids the store is known to hold. What was freed goes
        // back, but for the first pages of the arenas.
        return after < mib(before) + 40 && rss_after - *rss_before < after - mib(before) + 12;
      },
      30s, 250ms);
  EXPECT_TRUE(back) << "in use (MiB) before " << mib(before) << ", after " << after << "; RssAnon before "
                    << *rss_before << ", after " << rss_after << "; largest batch " << largest_batch(server.output());
  EXPECT_EQ(server.stop(), 0) << server.output();
}

// A query load leaves its working set in the arenas of every thread that
// served it; once it has ended, a quiet checkpoint takes their spare tops
// back as well (before, they stayed: 72 arenas of about 3.7 MiB each).
TEST(LoadMemory, AQueryLoadGivesItsMemoryBackOnceItHasEnded) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the heap of a sanitized server says nothing of glibc's allocator";
#endif
  ServerOptions options;
  options.env = {{"VESK_TEST", "1"}, {"VESK_TEST_CHECKPOINT_MS", std::to_string(kCheckpointEvery.count())}};
  ServerProcess server;
  ASSERT_TRUE(server.start(options)) << server.output();
  const pid_t pid = server.child().pid();
  ASSERT_EQ(vesk::testing::publish_burst(server.port(), vesk::testing::signed_list_messages(6000)), 6000u);
  std::this_thread::sleep_for(6 * kCheckpointEvery);
  const auto rested = resting_rss_anon_mib(pid, 2 * kCheckpointEvery);
  ASSERT_TRUE(rested);
  // 16 clients asking for everything, 500 at a time, for a few seconds.
  std::atomic<std::size_t> answers{0};
  std::vector<std::thread> clients;
  const auto until = std::chrono::steady_clock::now() + 6s;
  for (int c = 0; c < 16; ++c)
    clients.emplace_back([&] {
      vesk::testing::RelayClient client(server.port(), "/", 0);
      while (std::chrono::steady_clock::now() < until)
        if (client.query(R"({"kinds":[10317],"limit":500})").size() == 500) ++answers;
    });
  for (auto& t : clients) t.join();
  ASSERT_GT(answers.load(), 16u);
  const double loaded = vesk::testing::rss_anon_mib(pid).value_or(0);
  double after = 0;
  const bool back = eventually(
      [&] {
        after = resting_rss_anon_mib(pid, 2 * kCheckpointEvery).value_or(0);
        return after < *rested + 12;
      },
      30s, 250ms);
  EXPECT_TRUE(back) << "RssAnon (MiB) before the load " << *rested << ", at its end " << loaded << ", after it "
                    << after;
  EXPECT_EQ(server.stop(), 0) << server.output();
}

TEST(LoadMemory, UnderAnAffinityMaskOfTwoCpusTheServerSizesItsThreadsForTwo) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
  if (CPU_COUNT(&mine) < 3) GTEST_SKIP() << "this machine lets the test use fewer than three CPUs";
  const std::string taskset = "/usr/bin/taskset";  // util-linux
  if (!std::filesystem::exists(taskset)) GTEST_SKIP() << "no " << taskset;
  // The two lowest CPUs this test may use.
  std::string two;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &mine)) continue;
    two += (taken++ ? "," : "") + std::to_string(cpu);
  }
  ServerOptions options;
  options.wrapper = {taskset, "-c", two};
  ServerProcess narrow;
  ASSERT_TRUE(narrow.start(options)) << narrow.output();
  ServerProcess wide;
  ASSERT_TRUE(wide.start()) << wide.output();

  const std::string line = "Threads follow the CPUs this process may use";
  ASSERT_TRUE(narrow.child().wait_for_output(line)) << narrow.output();
  const auto& out = narrow.output();
  const auto at = out.find(line);
  const auto shown = out.substr(at, out.find('\n', at) - at);
  EXPECT_NE(shown.find("cpus=2"), std::string::npos) << shown;
  EXPECT_NE(shown.find("runtime_threads=2"), std::string::npos) << shown;
  EXPECT_NE(shown.find("blocking_threads=16"), std::string::npos) << shown;
  // The process as a whole: the pool, the runtime and a few threads of
  // their own (the stores' writers, the checkpoint); the same server with
  // every CPU of this machine has more.
  const long narrow_threads = threads_of(narrow.child().pid());
  const long wide_threads = threads_of(wide.child().pid());
  EXPECT_LE(narrow_threads, 16 + 2 + 16) << narrow_threads;
  if (CPU_COUNT(&mine) > 4) EXPECT_LT(narrow_threads, wide_threads) << narrow_threads << " / " << wide_threads;
  EXPECT_EQ(narrow.stop(), 0) << narrow.output();
  EXPECT_EQ(wide.stop(), 0) << wide.output();
}
