// Live sync latency between two real servers on loopback. Both host one
// repository that lists both; issues about it are published on A at a fixed
// rate (through many connections: a relay takes at most 60 events per
// connection and minute), and two subscribers wait for them: one on B, which
// gets them through its live coverage on A, and one on A itself, the
// reference. Printed per rate: publish-to-arrival p50 and p99 on B and on A.
// Goal: B's p99 within A's p99 + 100 ms at 100 events/s.
//
//   bench_sync_road_live                (10, 100 and 1000 events/s, short)
//   VESK_BENCH_SYNC_FULL=1 bench_sync_road_live   (longer runs)
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/runner.hpp"
#include "bench/sync_road.hpp"
#include "support/sync_rig.hpp"

namespace pn = platform::nostr;
using Clock = std::chrono::steady_clock;
using vesk::testing::RelayClient;
using vesk::testing::SyncRig;

namespace {

struct Arrivals {
  std::mutex mu;
  std::map<std::string, Clock::time_point> at;  // guarded by mu
};

// Reads the subscription's events until `want` have come or the deadline
// passes; records when each arrived.
void subscribe(unsigned short port, const std::string& filter, std::size_t want, Clock::time_point deadline,
               Arrivals& out, std::atomic<bool>& ready) {
  RelayClient client(port, "/", 2);
  client.send("[\"REQ\",\"live\"," + filter + "]");
  std::size_t got = 0;
  while (got < want && Clock::now() < deadline) {
    boost::json::array msg;
    try {
      msg = client.recv();
    } catch (const std::exception&) {
      continue;  // the read deadline: look at the clock again
    }
    const auto kind = msg.at(0).as_string();
    if (kind == "EOSE") ready.store(true);
    if (kind != "EVENT") continue;
    const auto now = Clock::now();
    std::lock_guard lk(out.mu);
    if (out.at.emplace(std::string(msg.at(2).as_object().at("id").as_string()), now).second) ++got;
  }
}

struct Figures {
  double p50 = -1, p99 = -1;
  std::size_t arrived = 0;
};

Figures latencies(const std::vector<std::pair<std::string, Clock::time_point>>& sent, Arrivals& arrivals) {
  std::vector<double> ms;
  std::lock_guard lk(arrivals.mu);
  for (const auto& [id, at] : sent)
    if (auto it = arrivals.at.find(id); it != arrivals.at.end())
      ms.push_back(std::chrono::duration<double, std::milli>(it->second - at).count());
  return {bench::percentile(ms, 0.5), bench::percentile(ms, 0.99), ms.size()};
}

}  // namespace

int main() {
  const bool full = bench::sync_full_grid();
  SyncRig rig;
  if (!rig.a.start() || !rig.b.start(SyncRig::bootstrap_from(rig.a))) {
    std::cerr << "servers did not start\n" << rig.a.output() << rig.b.output();
    return 1;
  }
  const auto owner = pn::Keys::generate();
  const std::string failed = vesk::testing::publish_repository_on({&rig.a, &rig.b}, owner, "repo", {&rig.a, &rig.b});
  if (!failed.empty() ||
      !rig.b.shows("handle_add_filters: calling sync_live and historic_sync relay=\"" + rig.a.relay_url() + "\"")) {
    std::cerr << "repository setup failed: " << failed << "\n" << rig.b.output();
    return 1;
  }
  // Live coverage is in place once the repository's history from A is
  // confirmed (the live set is extended first); events published before that
  // would reach B by its history, and their latency would not be live sync's.
  const bool settled = rig.b.confirms_repository_from(rig.a.relay_url(), "", std::chrono::seconds(60));
  if (!settled) {
    std::cerr << "B never confirmed the repository's history from A\n" << rig.b.output();
    return 1;
  }
  const std::string coordinate = "30617:" + owner.public_key().hex() + ":repo";

  std::cout << fmt::format("sync live latency, A -> B over loopback ({})\n", bench::load_average());
  int status = 0;
  for (const int rate : {10, 100, 1000}) {
    const double seconds = full ? 30 : (rate >= 1000 ? 3 : 6);
    const auto count = static_cast<std::size_t>(rate * seconds);
    const auto author = pn::Keys::generate();
    std::vector<pn::Event> events;
    events.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
      events.push_back(vesk::testing::sign(author, 1621,
                                           {{"a", coordinate}, {"subject", fmt::format("r{} #{}", rate, i)}}));
    // Only this round's events: its author.
    const std::string filter = R"({"kinds":[1621],"authors":[")" + author.public_key().hex() + R"("],"limit":0})";

    Arrivals on_a, on_b;
    std::atomic<bool> ready_a{false}, ready_b{false};
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds + 15));
    std::thread sub_a([&] { subscribe(rig.a.port(), filter, count, deadline, on_a, ready_a); });
    std::thread sub_b([&] { subscribe(rig.b.port(), filter, count, deadline, on_b, ready_b); });
    while (!ready_a.load() || !ready_b.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Publishers share the schedule; each uses a connection for at most 60.
    const unsigned publishers = rate >= 1000 ? 16 : (rate >= 100 ? 4 : 1);
    std::vector<std::pair<std::string, Clock::time_point>> sent(count);
    std::atomic<std::size_t> next{0};
    const auto start = Clock::now() + std::chrono::milliseconds(50);
    std::vector<std::thread> pubs;
    for (unsigned p = 0; p < publishers; ++p) {
      pubs.emplace_back([&] {
        std::optional<RelayClient> client;
        int used = 0;
        for (std::size_t i = next++; i < count; i = next++) {
          if (!client || used == 60) {
            client.emplace(rig.a.port());
            used = 0;
          }
          const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(static_cast<double>(i) / rate));
          std::this_thread::sleep_until(due);
          sent[i] = {events[i].id.hex(), Clock::now()};
          (void)client->publish(events[i]);
          ++used;
        }
      });
    }
    for (auto& t : pubs) t.join();
    sub_a.join();
    sub_b.join();
    const auto a = latencies(sent, on_a);
    const auto b = latencies(sent, on_b);
    std::cout << fmt::format(
        "  {:>4} events/s, {} events: on B p50 {:.1f} ms, p99 {:.1f} ms ({} arrived); on A (reference) p50 {:.1f} "
        "ms, p99 {:.1f} ms ({} arrived); B p99 - A p99 = {:.1f} ms{}\n",
        rate, count, b.p50, b.p99, b.arrived, a.p50, a.p99, a.arrived, b.p99 - a.p99,
        rate == 100 ? " (goal <= 100)" : "");
    if (b.arrived < count) status = 1;
  }
  rig.b.stop();
  rig.a.stop();
  return status;
}
