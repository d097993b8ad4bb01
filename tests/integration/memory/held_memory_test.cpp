// The real server's memory follows what it holds: an idle server holding
// 600 announcements stays flat while its checkpoint writes them again and
// again, and is back where it was once they expired. The checkpoint runs
// every half second here, so a "minute" of the readings is four checkpoints
// (when each ran on another pool thread, as it did, this server grew by
// about 85 MiB in those eight "minutes"); the held entries live 90 s, so
// that a loaded machine still publishes them all well within their life.
// bench_held_memory runs 1,500 of them with the real minute.
#include "support/held_memory.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/server_fixture.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using vesk::testing::eventually;
using vesk::testing::fully_expired;
using vesk::testing::resting_rss_anon_mib;
using vesk::testing::rss_anon_mib;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;

namespace {

constexpr std::size_t kHeld = 600;
constexpr auto kCheckpointEvery = 500ms;
constexpr auto kMinute = 2s;
constexpr auto kEntryLifetime = 90s;

// Announcements in the last checkpoint's purgatory file; -1 while there is
// none (or it cannot be read).
long held_in_snapshot(const ServerProcess &server) {
  std::ifstream in(server.dir() / "git" / "purgatory-state.json");
  if (!in) return -1;
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  auto doc = boost::json::parse(text.str(), ec);
  if (ec || !doc.is_object()) return -1;
  const auto *held = doc.as_object().if_contains("announcement_purgatory");
  return held && held->is_object() ? static_cast<long>(held->as_object().size()) : -1;
}

}  // namespace

TEST(HeldMemory, AnIdleServerHoldingAnnouncementsStaysFlatAndGivesTheMemoryBackOnceTheyExpired) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The figures are glibc's heap: a sanitized server allocates through its
  // sanitizer, which keeps freed memory in quarantine on purpose.
  GTEST_SKIP() << "RssAnon of a sanitized server says nothing of its allocator";
#endif
  ServerOptions options;
  options.env = {{"VESK_TEST", "1"},
                 {"VESK_TEST_CHECKPOINT_MS", std::to_string(kCheckpointEvery.count())},
                 {"VESK_TEST_PURGATORY_ENTRY_LIFETIME_MS", std::to_string(kEntryLifetime.count() * 1000)},
                 {"VESK_TEST_PURGATORY_SOFT_EXPIRED_LIFE_MS", "1000"},
                 {"VESK_TEST_PURGATORY_CLEANUP_MS", "500"}};
  ServerProcess server;
  ASSERT_TRUE(server.start(options)) << server.output();
  const pid_t pid = server.child().pid();
  std::this_thread::sleep_for(2 * kCheckpointEvery);
  const auto before = rss_anon_mib(pid);
  ASSERT_TRUE(before) << "no RssAnon in /proc/" << pid << "/status";

  const auto started = Clock::now();
  const auto failures = vesk::testing::hold_announcements(server.port(), kHeld);
  ASSERT_TRUE(failures.empty()) << failures.size() << " not held, first: " << failures.front() << "\n"
                                << server.output();
  const auto held_at = Clock::now();
  ASSERT_TRUE(eventually([&] { return held_in_snapshot(server) == static_cast<long>(kHeld); }, 30s, 250ms))
      << held_in_snapshot(server);

  // Eight "minutes" of idle time, one reading each.
  std::vector<double> readings;
  for (int minute = 1; minute <= 8; ++minute) readings.push_back(resting_rss_anon_mib(pid, kMinute).value_or(0));
  std::string shown;
  for (double r : readings) shown += std::to_string(r) + " ";
  // The readings mean something only while everything was still held.
  ASSERT_LT(Clock::now() - started, kEntryLifetime - 5s)
      << "publishing took " << std::chrono::duration_cast<std::chrono::seconds>(held_at - started).count()
      << " s: the entries' lifetime is too short for this machine";
  EXPECT_EQ(held_in_snapshot(server), static_cast<long>(kHeld));
  EXPECT_LT(readings[7] - readings[1], 4.0) << "RssAnon (MiB) before: " << *before << ", by minute: " << shown;

  // Expired, soft-expired, then gone: the memory goes back to where it was.
  ASSERT_TRUE(eventually([&] { return fully_expired(server.output()) >= kHeld; },
                         kEntryLifetime + 60s, 250ms))
      << fully_expired(server.output());
  // Back within a few MiB of where the idle time began. (A server that
  // never ran anything, the reading `before`, is lower still: each pool
  // thread that ran keeps its allocator's per-thread cache and its stack.)
  double after = 0;
  const bool back = eventually(
      [&] {
        after = resting_rss_anon_mib(pid, kMinute).value_or(0);
        return after < readings[0] + 5.0;
      },
      20s, 250ms);
  EXPECT_TRUE(back) << "RssAnon (MiB) before: " << *before << ", by minute: " << shown << ", after expiry: " << after;
  EXPECT_EQ(server.stop(), 0) << server.output();
}
