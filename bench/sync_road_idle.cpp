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
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "bench/runner.hpp"
#include "support/fake_relay.hpp"
#include "support/sync_rig.hpp"
#include "varnel/src/store/varnel.hpp"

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

// Stores the announcements straight into the server's store before it
// starts, as a data directory restored from a backup would hold them.
bool seed(const std::filesystem::path& relay_dir, const std::vector<pn::Event>& events) {
  bench::Runner rt(4);
  varnel::store::VarnelBuilder b(relay_dir);
  auto opened = rt.run(varnel::store::Varnel::build(std::move(b)));
  if (!opened) return false;
  auto db = *opened;
  constexpr std::size_t kWorkers = 64;
  std::vector<std::future<bool>> done;
  for (std::size_t w = 0; w < kWorkers; ++w) {
    done.push_back(asio::co_spawn(
        rt.context(),
        [db, &events, w]() -> asio::awaitable<bool> {
          for (std::size_t i = w; i < events.size(); i += kWorkers) {
            auto saved = co_await db->save_event(events[i]);
            if (!saved) co_return false;
          }
          co_return true;
        },
        asio::use_future));
  }
  bool ok = true;
  for (auto& f : done) ok = f.get() && ok;
  return ok;
}

struct Usage {
  double cpu_seconds = 0;
  std::uint64_t switches = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
  if (fields.size() > 12)
    u.cpu_seconds = static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
                    static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        u.switches += std::stoull(line.substr(line.find(':') + 1));
  }
  return u;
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

// Per holder of the sync manager's mutex: how often it was taken and its
// hold times (p50, p99, max in microseconds), from the "Sync manager lock
// released" lines logged after `from`.
struct Holds {
  std::size_t count = 0;
  std::uint64_t p50 = 0, p99 = 0, max = 0;
};
std::map<std::string, Holds> holds_by_holder(const std::string& out, std::size_t from) {
  static const std::regex line(R"re(Sync manager lock released holder="([^"]*)" held_us=(\d+))re");
  std::map<std::string, std::vector<std::uint64_t>> seen;
  auto begin = std::sregex_iterator(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), line);
  for (auto it = begin; it != std::sregex_iterator(); ++it) seen[(*it)[1].str()].push_back(std::stoull((*it)[2].str()));
  std::map<std::string, Holds> result;
  for (auto& [holder, us] : seen) {
    std::sort(us.begin(), us.end());
    auto at = [&](double p) { return us[std::min(us.size() - 1, static_cast<std::size_t>(p * static_cast<double>(us.size())))]; };
    result[holder] = {us.size(), at(0.5), at(0.99), us.back()};
  }
  return result;
}

struct Idle {
  Usage per_minute;
  std::map<std::string, Holds> holds;
  bool settled = false;

  std::uint64_t longest_us() const {
    std::uint64_t m = 0;
    for (const auto& [holder, h] : holds) m = std::max(m, h.max);
    return m;
  }
  std::string holds_text() const {
    std::string out;
    for (const auto& [holder, h] : holds)
      out += fmt::format("    {}: taken {} times, held p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n", holder, h.count,
                         static_cast<double>(h.p50) / 1000.0, static_cast<double>(h.p99) / 1000.0,
                         static_cast<double>(h.max) / 1000.0);
    return out;
  }
};

Idle idle_of(RigServer& server, std::chrono::seconds idle, bool settle) {
  Idle r;
  r.settled = !settle || quiescent(server, std::chrono::seconds(180));
  const pid_t pid = server.process().child().pid();
  // For a profiler to attach to the idle phase alone.
  std::cerr << fmt::format("idle phase of pid {} begins\n", pid);
  const std::size_t from = server.output().size();
  const Usage before = usage_of(pid);
  // Keep reading the log while idling, so the server never waits on it.
  const auto end = Clock::now() + idle;
  while (Clock::now() < end) (void)server.shows("\x01", std::chrono::milliseconds(200));
  const Usage after = usage_of(pid);
  const double minutes = std::chrono::duration<double>(idle).count() / 60.0;
  r.per_minute.cpu_seconds = (after.cpu_seconds - before.cpu_seconds) / minutes;
  r.per_minute.switches = static_cast<std::uint64_t>(static_cast<double>(after.switches - before.switches) / minutes);
  r.holds = holds_by_holder(server.output(), from);
  return r;
}

}  // namespace

int main() {
  const bool full = std::getenv("VESK_BENCH_SYNC_FULL") && std::string(std::getenv("VESK_BENCH_SYNC_FULL")) == "1";
  const auto idle = std::chrono::seconds(full ? 60 : 20);
  // VESK_BENCH_LOG_LEVEL adds to the servers' log filter (say
  // "vesk_quorl::sync=debug"); the lock trace is always on.
  std::string level = "info,vesk_quorl::sync=info";
  if (const char* extra = std::getenv("VESK_BENCH_LOG_LEVEL")) level += std::string(",") + extra;
  const std::map<std::string, std::string> traced{{"VESK_LOG_LEVEL", level + ",vesk_quorl::sync::lock=trace"}};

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
  if (!seed(b.process().dir() / "relay", announcements)) {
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
      static_cast<double>(busy.longest_us()) / 1000.0);
  std::cout << busy.holds_text();
  std::cout << fmt::format(
      "  B without targets (reference): {:.2f} CPU s/min ({:.2f} % of one core), {} context switches/min, longest "
      "manager-mutex hold {:.1f} ms\n",
      ref.per_minute.cpu_seconds, ref.per_minute.cpu_seconds / 60.0 * 100.0, ref.per_minute.switches,
      static_cast<double>(ref.longest_us()) / 1000.0);
  std::cout << ref.holds_text();
  return busy.settled ? 0 : 1;
}
