// The real server's memory while it holds events and nobody is connected.
// It starts `vesk-quorl serve`, has it hold --announcements announcements
// (fresh keys, each naming this server, answered "purgatory: ..."), then
// reads the server's RssAnon once a minute for --minutes minutes, with the
// minute's checkpoint (purgatory-state.json, rejected-events-cache.json)
// running as in production. Printed: each minute's reading and the growth
// from the second minute to the last against a bound of 4 MiB (ratio).
//
// --checkpoint-ms MS (default 1000) runs the checkpoint every MS ms (test
// seams on) and takes four intervals for a minute, so that `make bench` sees
// eight minutes' worth of checkpoints in seconds; 0 runs the real minute.
// With --expire S held entries live S seconds (test seams on; then one
// second soft-expired), so that after the idle minutes they expire; printed:
// the reading once the cleanup removed them, against the one taken before
// anything was held.
//
//   bench_held_memory [--announcements N] [--minutes M] [--checkpoint-ms MS] [--expire S]
// The full measurement (about 15 minutes):
//   bench_held_memory --announcements 1500 --minutes 8 --checkpoint-ms 0 --expire 540

#include "support/held_memory.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/server_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vesk::testing::fully_expired;
using vesk::testing::resting_rss_anon_mib;
using vesk::testing::rss_anon_mib;

double rss(vesk::testing::ServerProcess &server) { return rss_anon_mib(server.child().pid()).value_or(-1.0); }

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
  std::size_t announcements = 1500, minutes = 8, expire_secs = 0, checkpoint_ms = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string f = argv[i];
    const std::size_t v = std::stoull(argv[i + 1]);
    if (f == "--announcements")
      announcements = v;
    else if (f == "--minutes")
      minutes = v;
    else if (f == "--expire")
      expire_secs = v;
    else if (f == "--checkpoint-ms")
      checkpoint_ms = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", f.c_str());
      return 2;
    }
  }
  // A short minute is four checkpoints, read over its second half.
  const auto minute = checkpoint_ms ? 4 * std::chrono::milliseconds(checkpoint_ms) : std::chrono::milliseconds(60000);
  const auto window = checkpoint_ms ? minute / 2 : minute / 10;

  vesk::testing::ServerOptions options;
  if (expire_secs || checkpoint_ms) options.env["VESK_TEST"] = "1";
  if (checkpoint_ms) options.env["VESK_TEST_CHECKPOINT_MS"] = std::to_string(checkpoint_ms);
  if (expire_secs) {
    options.env["VESK_TEST_PURGATORY_ENTRY_LIFETIME_MS"] = std::to_string(expire_secs * 1000);
    options.env["VESK_TEST_PURGATORY_SOFT_EXPIRED_LIFE_MS"] = "1000";
    options.env["VESK_TEST_PURGATORY_CLEANUP_MS"] = "1000";
  }
  vesk::testing::ServerProcess server;
  if (!server.start(options)) {
    std::fprintf(stderr, "server did not start:\n%s\n", server.output().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double before = rss(server);
  const auto t0 = Clock::now();
  const auto failures = vesk::testing::hold_announcements(server.port(), announcements);
  if (!failures.empty()) {
    std::fprintf(stderr, "%zu announcements were not held, first: %s\n", failures.size(), failures.front().c_str());
    server.stop();
    return 1;
  }
  const auto held_at = Clock::now();
  std::printf(
      "held %zu announcements in %.1f s; RssAnon before %.1f MiB, "
      "after %.1f MiB\n",
      announcements, std::chrono::duration<double>(held_at - t0).count(), before, rss(server));

  std::vector<double> readings;
  for (std::size_t m = 1; m <= minutes; ++m) {
    // The lowest reading of the minute's end: a checkpoint in progress
    // holds its document for a moment.
    std::this_thread::sleep_until(held_at + m * minute - window);
    readings.push_back(resting_rss_anon_mib(server.child().pid(), window).value_or(-1.0));
    std::printf("minute %zu: RssAnon %.1f MiB\n", m, readings.back());
  }
  int status = 0;
  if (readings.size() >= 2) {
    const double growth = readings.back() - readings[1];
    std::printf("growth from minute 2 to %zu: %.2f MiB (bound 4 MiB, ratio %.2f)\n", minutes, growth, growth / 4.0);
    if (growth >= 4.0) status = 1;
  }
  if (expire_secs) {
    // Expired, soft-expired a second later, then removed by the cleanup;
    // then what is left.
    const auto removed = [&] { return fully_expired(server.output()); };
    const auto until = Clock::now() + std::chrono::seconds(expire_secs) + std::chrono::minutes(10);
    while (removed() < announcements && Clock::now() < until) std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf(
        "%zu announcements expired and removed %.0f s after the first "
        "was held\n",
        removed(), std::chrono::duration<double>(Clock::now() - t0).count());
    if (removed() < announcements) {
      const auto &out = server.output();
      std::fprintf(stderr, "not all expired; the server's log ends:\n%s\n",
                   out.substr(out.size() > 6000 ? out.size() - 6000 : 0).c_str());
      status = 1;
    }
    // Two checkpoints later (the second gives back what the first held),
    // the lowest reading of the window.
    std::this_thread::sleep_for(2 * minute + std::chrono::seconds(1));
    const double last = resting_rss_anon_mib(server.child().pid(), window).value_or(-1.0);
    std::printf(
        "after expiry: RssAnon %.1f MiB, %.1f MiB above the reading "
        "before anything was held\n",
        last, last - before);
  }
  server.stop();
  return status;
}
