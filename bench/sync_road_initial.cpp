// What a fresh server's first sync costs. Servers A and B share N accepted
// repositories (one seeded template data directory, copied for every run);
// A alone holds M thread events about each (issues with replies). Timed
// from B's start to B holding every thread event:
//   - the initial sync of a fresh B, negentropy on and off;
//   - the incremental sync of a B that already holds 90 % of the events;
//   - the reference: a plain copier on the same data, one REQ dump from A
//     and EVENT to a B whose sync engine has no target, over as many
//     connections as a relay's 60 events per connection and minute need.
// Printed beside: the sync manager's mutex hold times per holder during the
// initial syncs (read from its lock trace, turned on here).
// Goals: the initial sync with negentropy on at most 2x the copier; the
// incremental one at most 0.25x the initial; no manager-mutex hold over
// 50 ms.
//
//   bench_sync_road_initial                (N x M = 10 x 10 and 100 x 10)
//   VESK_BENCH_SYNC_FULL=1 bench_sync_road_initial   (N, M each 10, 100, 1000)
//   VESK_BENCH_SYNC_CELLS=100x100,10x1000 bench_sync_road_initial   (those)
// VESK_BENCH_SHOW_LOG=1 prints B's log of every run.
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "bench/runner.hpp"
#include "bench/sync_road.hpp"
#include "support/sync_rig.hpp"

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using Clock = std::chrono::steady_clock;
using vesk::testing::RelayClient;
using vesk::testing::RigServer;

namespace {

constexpr std::size_t kRepliesPerIssue = 9;
constexpr std::size_t kEventsPerConnection = 60;
constexpr unsigned kCopierThreads = 8;
const std::string kThreadFilter = R"({"kinds":[1621,1622]})";

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// M thread events a repository: issues, each followed by up to nine replies
// (tagged with the repository too, as clients tag them). Every event has a
// second of its own, oldest first, so no page boundary falls inside a
// second; signed on a few threads.
std::vector<pn::Event> thread_events(const std::vector<std::string>& coordinates, std::size_t per_repository) {
  std::vector<pn::Event> events(coordinates.size() * per_repository);
  const auto now = static_cast<pn::Timestamp>(std::time(nullptr));
  const pn::Timestamp first = now - events.size() - 60;
  std::vector<pn::Keys> authors;
  for (int i = 0; i < 8; ++i) authors.push_back(pn::Keys::generate());
  // Replies need their issue's id: a thread signs one repository at a time.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> signers;
  for (unsigned t = 0; t < 4; ++t)
    signers.emplace_back([&] {
      for (std::size_t r = next++; r < coordinates.size(); r = next++) {
        std::string issue;
        for (std::size_t j = 0; j < per_repository; ++j) {
          const std::size_t k = r * per_repository + j;
          const auto& author = authors[k % authors.size()];
          if (j % (kRepliesPerIssue + 1) == 0) {
            events[k] = vesk::testing::sign(author, 1621, {{"a", coordinates[r]}, {"subject", fmt::format("bug {}", k)}},
                                            first + k);
            issue = events[k].id.hex();
          } else {
            events[k] = vesk::testing::sign(author, 1622, {{"e", issue}, {"a", coordinates[r]}}, first + k);
          }
        }
      }
    });
  for (auto& t : signers) t.join();
  return events;
}

// The server's data directory emptied, then the template's store copied in
// (and `extra` stored on top).
bool prepare(RigServer& server, const fs::path& template_relay, const std::vector<pn::Event>& extra = {}) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(server.process().dir())) fs::remove_all(entry.path(), ec);
  fs::copy(template_relay, server.process().dir() / "relay", fs::copy_options::recursive, ec);
  if (ec) return false;
  return extra.empty() || bench::seed_store(server.process().dir() / "relay", extra);
}

std::size_t count_on(RelayClient& client) {
  client.send("[\"COUNT\",\"held\"," + kThreadFilter + "]");
  for (;;) {
    auto msg = client.recv();
    if (msg.at(0).as_string() == "COUNT")
      return static_cast<std::size_t>(msg.at(2).as_object().at("count").to_number<std::uint64_t>());
    if (msg.at(0).as_string() == "CLOSED") return 0;
  }
}

// When the server first held `want` thread events (polled), or nothing by
// the deadline or when it stopped answering.
std::optional<Clock::time_point> held_all(RigServer& server, std::size_t want, Clock::time_point deadline,
                                          std::size_t& held) {
  try {
    RelayClient client(server.port());
    const auto start = Clock::now();
    for (;;) {
      held = count_on(client);
      const auto now = Clock::now();
      if (held >= want) return now;
      if (now >= deadline) return std::nullopt;
      // A count costs the server a pass over what it holds: polled at 2 % of
      // the time so far (20 ms to 1 s), the polls cost it little and the
      // figure is off by at most that much. The output is drained meanwhile.
      const auto pause = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(now - start) / 50,
                                    std::chrono::milliseconds(20), std::chrono::milliseconds(1000));
      (void)server.shows("\x01", pause);
    }
  } catch (const std::exception& e) {
    std::cerr << "counting on " << server.address() << " failed: " << e.what() << "\n";
    return std::nullopt;
  }
}

struct Run {
  bool complete = false;
  double ms = 0;          // start to all held
  double startup_ms = 0;  // start to the server listening
  std::size_t held = 0;
  double cpu_seconds = 0;  // B's, start to all held
  bench::HoldsByHolder holds;
  std::string note;
};

Clock::time_point deadline_for(std::size_t events) {
  return Clock::now() + std::chrono::seconds(120) + std::chrono::milliseconds(5 * events);
}

// B started on the prepared directory with `env`, timed until it holds
// `want` thread events.
Run sync_run(const std::string& what, RigServer& b, const std::map<std::string, std::string>& env,
             std::size_t want) {
  Run r;
  const std::size_t from = b.output().size();
  if (!b.rebind()) {
    r.note = "the listener could not be bound again";
    return r;
  }
  const auto start = Clock::now();
  if (!b.start(env)) {
    r.note = "B did not start";
    return r;
  }
  r.startup_ms = ms_between(start, Clock::now());
  // For a profiler to attach to.
  std::cerr << fmt::format("{} on B (pid {}) begins\n", what, b.process().child().pid());
  const auto done = held_all(b, want, deadline_for(want), r.held);
  r.cpu_seconds = bench::usage_of(b.process().child().pid()).cpu_seconds;
  const std::size_t to = b.output().size();
  r.complete = done.has_value();
  if (done) r.ms = ms_between(start, *done);
  r.holds = bench::holds_by_holder(b.output(), from, to);
  b.stop();
  if (std::getenv("VESK_BENCH_SHOW_LOG")) std::cerr << b.output().substr(from);
  return r;
}

// The reference: every thread event of A in one REQ, then EVENT to B over
// connections of 60 events each (sent back to back, then their OKs read),
// on a few threads.
Run copier_run(RigServer& a, RigServer& b, const std::map<std::string, std::string>& env, std::size_t want) {
  Run r;
  if (!b.rebind() || !b.start(env)) {
    r.note = "B did not start";
    return r;
  }
  const double cpu_before = bench::usage_of(b.process().child().pid()).cpu_seconds;
  const auto start = Clock::now();
  std::vector<std::string> events;
  {
    RelayClient source(a.port(), "/", 120);
    source.send("[\"REQ\",\"dump\"," + kThreadFilter + "]");
    for (;;) {
      auto msg = source.recv();
      const auto kind = msg.at(0).as_string();
      if (kind == "EVENT") events.push_back(boost::json::serialize(msg.at(2)));
      if (kind == "EOSE" || kind == "CLOSED") break;
    }
  }
  std::atomic<std::size_t> next{0}, refused{0};
  std::vector<std::thread> copiers;
  for (unsigned t = 0; t < kCopierThreads; ++t)
    copiers.emplace_back([&] {
      for (std::size_t first = next.fetch_add(kEventsPerConnection); first < events.size();
           first = next.fetch_add(kEventsPerConnection)) {
        const std::size_t last = std::min(events.size(), first + kEventsPerConnection);
        try {
          RelayClient sink(b.port(), "/", 60);
          for (std::size_t i = first; i < last; ++i) sink.send("[\"EVENT\"," + events[i] + "]");
          for (std::size_t answered = first; answered < last;) {
            auto msg = sink.recv();
            if (msg.at(0).as_string() != "OK") continue;
            ++answered;
            if (!msg.at(2).as_bool()) ++refused;
          }
        } catch (const std::exception&) {
          refused += last - first;  // unanswered: B holds fewer, which the count shows
        }
      }
    });
  for (auto& t : copiers) t.join();
  const auto done = held_all(b, want, deadline_for(want), r.held);
  r.cpu_seconds = bench::usage_of(b.process().child().pid()).cpu_seconds - cpu_before;
  r.complete = done.has_value();
  if (done) r.ms = ms_between(start, *done);
  if (events.size() < want) r.note = fmt::format("A answered with {} events", events.size());
  if (refused > 0) r.note += fmt::format("{}B refused {} events", r.note.empty() ? "" : "; ", refused.load());
  b.stop();
  return r;
}

std::string figure(const Run& run) {
  if (!run.complete) return fmt::format("INCOMPLETE ({} held{}{})", run.held, run.note.empty() ? "" : ", ", run.note);
  return fmt::format("{:.0f} ms (B used {:.2f} CPU s)", run.ms, run.cpu_seconds);
}

std::string ratio(const Run& run, const Run& reference) {
  if (!run.complete || !reference.complete || reference.ms <= 0) return "-";
  return fmt::format("{:.2f}x", run.ms / reference.ms);
}

std::string holds_line(const std::string& what, const Run& run) {
  return fmt::format("    manager mutex during the {}: longest hold {:.1f} ms (goal <= 50 ms; the checker's period is "
                     "2000 ms)\n{}",
                     what, static_cast<double>(bench::longest_hold_us(run.holds)) / 1000.0, bench::holds_text(run.holds));
}

// One cell of the grid; false when some run did not end with every event on B.
bool cell(std::size_t repositories, std::size_t per_repository) {
  const std::size_t total = repositories * per_repository;
  RigServer a;
  RigServer b;
  if (!a.bind() || !b.bind()) return false;
  const auto owner = pn::Keys::generate();
  std::vector<pn::Event> announcements;
  std::vector<std::string> coordinates;
  for (std::size_t i = 0; i < repositories; ++i) {
    const std::string identifier = "repo-" + std::to_string(i);
    announcements.push_back(
        vesk::testing::sign(owner, 30617, {{"d", identifier}, {"relays", a.relay_url(), b.relay_url()}}));
    coordinates.push_back("30617:" + owner.public_key().hex() + ":" + identifier);
  }
  vesk::testing::TempDir template_dir("vesk-bench-template");
  const fs::path template_relay = template_dir.path() / "relay";
  const auto events = thread_events(coordinates, per_repository);
  std::vector<pn::Event> most;  // 90 %: every tenth event missing
  for (std::size_t k = 0; k < events.size(); ++k)
    if (k % 10 != 9) most.push_back(events[k]);
  if (!bench::seed_store(template_relay, announcements) || !prepare(a, template_relay, events)) {
    std::cerr << "seeding the stores failed\n";
    return false;
  }
  // A is the source only: it syncs from nobody, and answers the copier's
  // REQ with every event at once.
  if (!a.start({{"VESK_SYNC_ALLOW_NON_GLOBAL_TARGETS", "false"},
                {"VESK_RELAY_FILTER_LIMIT", std::to_string(total + repositories + 100)}})) {
    std::cerr << "A did not start\n" << a.output();
    return false;
  }

  auto syncing = bench::lock_traced_log();
  syncing.merge(vesk::testing::SyncRig::bootstrap_from(a));
  auto without_negentropy = syncing;
  without_negentropy["VESK_SYNC_DISABLE_NEGENTROPY"] = "true";
  // The copier's B: the same server, with no sync target it may reach.
  auto copying = bench::lock_traced_log();
  copying["VESK_SYNC_ALLOW_NON_GLOBAL_TARGETS"] = "false";

  const auto fresh = [&] { return prepare(b, template_relay); };
  const auto holding_most = [&] { return prepare(b, template_relay, most); };
  Run copier, on, off, incremental_on, incremental_off;
  if (fresh()) copier = copier_run(a, b, copying, total);
  const std::string load_copier = bench::load_average();
  if (fresh()) on = sync_run("initial sync, negentropy on", b, syncing, total);
  const std::string load_on = bench::load_average();
  if (fresh()) off = sync_run("initial sync, negentropy off", b, without_negentropy, total);
  const std::string load_off = bench::load_average();
  if (holding_most()) incremental_on = sync_run("incremental sync, negentropy on", b, syncing, total);
  const std::string load_incremental_on = bench::load_average();
  if (holding_most()) incremental_off = sync_run("incremental sync, negentropy off", b, without_negentropy, total);
  const std::string load_incremental_off = bench::load_average();
  a.stop();

  std::cout << fmt::format("  {} repositories x {} thread events ({} events on A):\n", repositories, per_repository,
                           total);
  std::cout << fmt::format("    plain copier (reference): {} ({})\n", figure(copier), load_copier);
  std::cout << fmt::format("    initial sync, negentropy on: {} (B listening after {:.0f} ms) = {} the copier (goal <= "
                           "2x) ({})\n",
                           figure(on), on.startup_ms, ratio(on, copier), load_on);
  std::cout << fmt::format("    initial sync, negentropy off: {} = {} the copier ({})\n", figure(off),
                           ratio(off, copier), load_off);
  std::cout << fmt::format("    incremental sync (B holds 90 %), negentropy on: {} = {} the initial sync (goal <= "
                           "0.25x) ({})\n",
                           figure(incremental_on), ratio(incremental_on, on), load_incremental_on);
  std::cout << fmt::format("    incremental sync (B holds 90 %), negentropy off: {} = {} the initial sync ({})\n",
                           figure(incremental_off), ratio(incremental_off, off), load_incremental_off);
  std::cout << holds_line("initial sync, negentropy on", on);
  std::cout << holds_line("initial sync, negentropy off", off);
  std::cout.flush();
  return copier.complete && on.complete && off.complete && incremental_on.complete && incremental_off.complete;
}

// "NxM,NxM": the cells VESK_BENCH_SYNC_CELLS names, if any.
std::vector<std::pair<std::size_t, std::size_t>> named_cells(const std::string& text) {
  std::vector<std::pair<std::size_t, std::size_t>> cells;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = std::min(text.find(',', at), text.size());
    const std::string cell = text.substr(at, end - at);
    const auto x = cell.find('x');
    if (x != std::string::npos) {
      try {
        cells.emplace_back(std::stoul(cell.substr(0, x)), std::stoul(cell.substr(x + 1)));
      } catch (const std::exception&) {
      }
    }
    at = end + 1;
  }
  return cells;
}

}  // namespace

int main() {
  std::vector<std::pair<std::size_t, std::size_t>> grid{{10, 10}, {100, 10}};
  if (bench::sync_full_grid()) {
    grid.clear();
    for (std::size_t n : {10, 100, 1000})
      for (std::size_t m : {10, 100, 1000}) grid.emplace_back(n, m);
  }
  if (const char* cells = std::getenv("VESK_BENCH_SYNC_CELLS")) grid = named_cells(cells);
  std::cout << fmt::format("sync initial and incremental, A -> B over loopback ({})\n", bench::load_average());
  int status = 0;
  for (const auto& [n, m] : grid)
    if (!cell(n, m)) status = 1;
  return status;
}
