// What a quiet sync engine costs, with an operator's timings (no test mode). Server B holds 10,000 accepted
// repositories whose announcements list 50 relay keys (paths of one loopback
// fake relay that ends every request at once), syncs with them until nothing
// is pending, and then sits idle: printed are its CPU seconds and context
// switches per minute of idling, beside those of an idle B without any
// target (the reference), and the longest hold of the sync manager's mutex
// while idle.
// Goal: the idle B under 1 % of one core; no manager-mutex hold over 50 ms.
//
//   bench_sync_road_idle                (20 s of idling)
//   VESK_BENCH_SYNC_FULL=1 bench_sync_road_idle   (60 s)
// VESK_BENCH_SHOW_LOG=1 prints B's log; VESK_BENCH_LOG_LEVEL adds to its
// log filter.
#include <boost/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "bench/runner.hpp"
#include "bench/sync_road.hpp"
#include "support/fake_relay.hpp"
#include "support/sync_rig.hpp"

namespace asio = boost::asio;
namespace pn = platform::nostr;
using Clock = std::chrono::steady_clock;
using vesk::testing::RigServer;

namespace {

constexpr std::size_t kRepositories = 10'000;
constexpr std::size_t kRelayKeys = 50;

// Ends every REQ at once and declines negentropy, like a relay with nothing
// stored.
asio::awaitable<void> empty_relay(std::shared_ptr<fake_relay::ServerConn> conn) {
  for (;;) {
    auto text = co_await conn->read();
    if (!text) co_return;
    boost::system::error_code ec;
    auto msg = boost::json::parse(*text, ec);
    if (ec || !msg.is_array() || msg.as_array().size() < 2) continue;
    const auto& a = msg.as_array();
    const std::string kind(a[0].as_string());
    const std::string id = a[1].is_string() ? std::string(a[1].as_string()) : std::string();
    if (kind == "REQ") {
      auto sent = co_await conn->write("[\"EOSE\",\"" + id + "\"]");
      if (!sent) co_return;
    } else if (kind == "NEG-OPEN") {
      auto sent = co_await conn->write("[\"NEG-ERR\",\"" + id + "\",\"blocked: negentropy disabled\"]");
      if (!sent) co_return;
    }
  }
}

// Some relay still in its Syncing round (status 2).
bool any_syncing(const std::string& body) {
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line))
    if (line.starts_with("vesk_sync_relay_connected{") && line.ends_with(" 2")) return true;
  return false;
}

// Waits until the server reports nothing pending (or `within` passes).
bool quiescent(RigServer& server, std::chrono::seconds within) {
  const auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    const std::string body = server.metrics();
    if (vesk::testing::metric_value(body, "vesk_sync_retained_state_current{class=\"pending_batches\"}") == 0 &&
        vesk::testing::metric_value(body, "vesk_sync_retained_state_current{class=\"pending_subscriptions\"}") == 0 &&
        body.find("vesk_sync_relay_connected{") != std::string::npos && !any_syncing(body))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

struct Idle {
  bench::Usage per_minute;
  bench::HoldsByHolder holds;
  bool settled = false;
};

Idle idle_of(RigServer& server, std::chrono::seconds idle, bool settle) {
  Idle r;
  r.settled = !settle || quiescent(server, std::chrono::seconds(180));
  const pid_t pid = server.process().child().pid();
  // For a profiler to attach to the idle phase alone.
  std::cerr << fmt::format("idle phase of pid {} begins\n", pid);
  const std::size_t from = server.output().size();
  const bench::Usage before = bench::usage_of(pid);
  // Keep reading the log while idling, so the server never waits on it.
  const auto end = Clock::now() + idle;
  while (Clock::now() < end) (void)server.shows("\x01", std::chrono::milliseconds(200));
  const bench::Usage after = bench::usage_of(pid);
  const double minutes = std::chrono::duration<double>(idle).count() / 60.0;
  r.per_minute.cpu_seconds = (after.cpu_seconds - before.cpu_seconds) / minutes;
  r.per_minute.switches = static_cast<std::uint64_t>(static_cast<double>(after.switches - before.switches) / minutes);
  r.holds = bench::holds_by_holder(server.output(), from);
  return r;
}

}  // namespace

int main() {
  const auto idle = std::chrono::seconds(bench::sync_full_grid() ? 60 : 20);
  const auto traced = bench::lock_traced_log();

  bench::Runner relay_rt(2);
  fake_relay::TestServer relay(relay_rt.context().get_executor(), empty_relay);

  RigServer reference;
  if (!reference.start_with_production_timings(traced)) {
    std::cerr << "the reference server did not start\n" << reference.output();
    return 1;
  }
  const Idle ref = idle_of(reference, idle, false);
  reference.stop();

  RigServer b;
  if (!b.bind()) return 1;
  std::vector<pn::Event> announcements;
  announcements.reserve(kRepositories);
  const auto owner = pn::Keys::generate();
  for (std::size_t i = 0; i < kRepositories; ++i) {
    const std::string identifier = "repo-" + std::to_string(i);
    const std::string listed = relay.url() + "/r" + std::to_string(i % kRelayKeys);
    announcements.push_back(vesk::testing::sign(owner, 30617, {{"d", identifier}, {"relays", listed, b.relay_url()}}));
  }
  if (!bench::seed_store(b.process().dir() / "relay", announcements)) {
    std::cerr << "seeding the store failed\n";
    return 1;
  }
  if (!b.start_with_production_timings(traced)) {
    std::cerr << "B did not start\n" << b.output();
    return 1;
  }
  const Idle busy = idle_of(b, idle, true);
  b.stop();
  if (std::getenv("VESK_BENCH_SHOW_LOG")) std::cerr << b.output();

  std::cout << fmt::format("sync engine idle cost ({}), {} s of idling\n", bench::load_average(), idle.count());
  std::cout << fmt::format(
      "  B with {} repositories over {} relay keys{}: {:.2f} CPU s/min ({:.2f} % of one core; goal < 1 %), {} "
      "context switches/min, longest manager-mutex hold {:.1f} ms (goal <= 50; the checker's period is 2000 ms)\n",
      kRepositories, kRelayKeys, busy.settled ? "" : " (NOT quiescent: batches still pending)",
      busy.per_minute.cpu_seconds, busy.per_minute.cpu_seconds / 60.0 * 100.0, busy.per_minute.switches,
      static_cast<double>(bench::longest_hold_us(busy.holds)) / 1000.0);
  std::cout << bench::holds_text(busy.holds);
  std::cout << fmt::format(
      "  B without targets (reference): {:.2f} CPU s/min ({:.2f} % of one core), {} context switches/min, longest "
      "manager-mutex hold {:.1f} ms\n",
      ref.per_minute.cpu_seconds, ref.per_minute.cpu_seconds / 60.0 * 100.0, ref.per_minute.switches,
      static_cast<double>(bench::longest_hold_us(ref.holds)) / 1000.0);
  std::cout << bench::holds_text(ref.holds);
  return busy.settled ? 0 : 1;
}
