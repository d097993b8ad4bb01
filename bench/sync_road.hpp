#pragma once
// Shared by the sync road benchmarks: the grid switch, percentiles, a store
// seeded before its server starts, and the sync manager's mutex holds read
// from a server's lock trace.
#include <fmt/format.h>

#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/runner.hpp"
#include "platform/nostr/event.hpp"
#include "varnel/src/store/varnel.hpp"

namespace bench {

// VESK_BENCH_SYNC_FULL=1: the whole grid, or the longer runs.
inline bool sync_full_grid() {
  const char* full = std::getenv("VESK_BENCH_SYNC_FULL");
  return full && std::string(full) == "1";
}

// The value at fraction `p` of the sorted values (the last for p = 1); -1
// for none.
template <class T>
T percentile(std::vector<T> values, double p) {
  if (values.empty()) return static_cast<T>(-1);
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// Stores the events straight into a server's store before it starts, as a
// data directory restored from a backup would hold them (a relay takes at
// most 60 events per connection and minute, far too slow to seed through).
inline bool seed_store(const std::filesystem::path& relay_dir, const std::vector<platform::nostr::Event>& events) {
  namespace asio = boost::asio;
  Runner rt(4);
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

// A process's CPU seconds so far and the context switches of its threads.
inline Usage usage_of(pid_t pid) {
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

// The servers' log filter with the sync manager's lock trace on (for the
// benchmarks only: it logs every release); VESK_BENCH_LOG_LEVEL adds to it
// (say "vesk_quorl::sync=debug").
inline std::map<std::string, std::string> lock_traced_log() {
  std::string level = "info,vesk_quorl::sync=info";
  if (const char* extra = std::getenv("VESK_BENCH_LOG_LEVEL")) level += std::string(",") + extra;
  return {{"VESK_LOG_LEVEL", level + ",vesk_quorl::sync::lock=trace"}};
}

// Per holder of the sync manager's mutex: how often it was taken and its
// hold times (p50, p99, max in microseconds).
struct Holds {
  std::size_t count = 0;
  std::uint64_t p50 = 0, p99 = 0, max = 0;
};
using HoldsByHolder = std::map<std::string, Holds>;

// From the "Sync manager lock released" lines of `out` in [from, to).
inline HoldsByHolder holds_by_holder(const std::string& out, std::size_t from, std::size_t to = std::string::npos) {
  static const std::regex line(R"re(Sync manager lock released holder="([^"]*)" held_us=(\d+))re");
  to = std::min(to, out.size());
  from = std::min(from, to);
  std::map<std::string, std::vector<std::uint64_t>> seen;
  auto begin = std::sregex_iterator(out.begin() + static_cast<std::ptrdiff_t>(from),
                                    out.begin() + static_cast<std::ptrdiff_t>(to), line);
  for (auto it = begin; it != std::sregex_iterator(); ++it) seen[(*it)[1].str()].push_back(std::stoull((*it)[2].str()));
  HoldsByHolder result;
  for (auto& [holder, us] : seen)
    result[holder] = {us.size(), percentile(us, 0.5), percentile(us, 0.99), percentile(us, 1.0)};
  return result;
}

inline std::uint64_t longest_hold_us(const HoldsByHolder& holds) {
  std::uint64_t m = 0;
  for (const auto& [holder, h] : holds) m = std::max(m, h.max);
  return m;
}

// One line a holder.
inline std::string holds_text(const HoldsByHolder& holds) {
  std::string out;
  for (const auto& [holder, h] : holds)
    out += fmt::format("    {}: taken {} times, held p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n", holder, h.count,
                       static_cast<double>(h.p50) / 1000.0, static_cast<double>(h.p99) / 1000.0,
                       static_cast<double>(h.max) / 1000.0);
  return out;
}

}  // namespace bench
