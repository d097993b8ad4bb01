#pragma once
// Shared by the background-fetch tests: a clock the test moves by hand, a
// cgroup tree under a temporary root, and running coroutines beside a test.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "src/metrics/cgroup.hpp"
#include "src/outbound/naughty_list.hpp"
#include "src/purgatory/sync/clock.hpp"
#include "src/purgatory/sync/throttle.hpp"
#include "tests/src/git/git_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vesk::purgatory::sync::testing {

using namespace std::chrono_literals;

// Time moves only by advance(). A deadline wait returns after a real
// millisecond at most, so waiters re-check and notice a moved clock.
class ManualClock final : public SyncClock {
 public:
  time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void advance(duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  boost::asio::awaitable<void> wait(platform::async::Notify::Ticket& ticket,
                                    std::optional<time_point> deadline) override {
    if (!deadline) {
      co_await ticket.wait();
      co_return;
    }
    if (now() >= *deadline) co_return;
    co_await ticket.wait_for(1ms);
  }

 private:
  mutable std::mutex mu_;
  time_point now_ = std::chrono::steady_clock::now();  // guarded by mu_
};

// "/proc/self/cgroup" and "/sys/fs/cgroup" under a temporary root, the own
// group being "app".
struct CgroupTree {
  vesk::testing::TempDir root;
  metrics::cgroup::Paths paths{root.path / "proc-self-cgroup", root.path / "sys"};
  std::filesystem::path dir = root.path / "sys" / "app";

  CgroupTree() {
    write_at(paths.proc_self_cgroup, "0::/app\n");
    std::filesystem::create_directories(dir);
  }
  void write(const std::string& name, const std::string& text) const { write_at(dir / name, text); }
  void remove(const std::string& name) const { std::filesystem::remove(dir / name); }
  static void write_at(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
  }
  // A healthy group: nothing throttled, no memory limit.
  void healthy(std::uint64_t throttled = 0, std::uint64_t high_events = 0) const {
    write("cpu.stat", "usage_usec 100\nthrottled_usec " + std::to_string(throttled) + "\n");
    write("memory.events", "low 0\nhigh " + std::to_string(high_events) + "\nmax 0\n");
    write("memory.current", "100\n");
    write("memory.high", "max\n");
  }
};

// A task running beside the test body, whose value can be looked at.
template <class T>
struct Spawned {
  std::shared_ptr<std::optional<T>> value = std::make_shared<std::optional<T>>();
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

template <class T>
boost::asio::awaitable<void> run_and_store(std::shared_ptr<std::optional<T>> value, boost::asio::awaitable<T> task) {
  value->emplace(co_await std::move(task));
}

template <class T>
Spawned<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  Spawned<T> s;
  boost::asio::co_spawn(ex, run_and_store(s.value, std::move(task)),
                        [done = s.done](std::exception_ptr) { done->store(true); });
  return s;
}

// Sleeps in real time until `pred` holds or `limit` has passed.
template <class Pred>
boost::asio::awaitable<bool> eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await platform::async::sleep_for(1ms);
  }
  co_return true;
}

// A manager over a healthy cgroup and a hand-moved clock, on a runtime of
// four threads, with the log captured.
struct ManagerFixture {
  CgroupTree tree;  // healthy, so the gate never pauses
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  vesk::testing::LogCapture logs;
  platform::async::Runtime rt{4};

  ManagerFixture() { tree.healthy(); }
  std::shared_ptr<ThrottleManager> manager(std::uint32_t in_flight, std::uint32_t per_window,
                                           std::shared_ptr<SyncClock> c = nullptr) {
    ThrottleOptions o;
    o.clock = c ? c : clock;
    o.pressure.cgroup = tree.paths;
    o.pressure.available_cpus = 4;
    return ThrottleManager::create(rt.executor(), in_flight, per_window, std::move(o));
  }
};

// A naughty list holding a fixed set of keys.
class FixedNaughtyList final : public vesk::sync::NaughtyList {
 public:
  explicit FixedNaughtyList(std::set<std::string> keys) : keys_(std::move(keys)) {}
  std::optional<vesk::sync::NaughtyCategory> classify_error(std::string_view) const override { return std::nullopt; }
  bool record(std::string_view, vesk::sync::NaughtyCategory, std::string_view) override { return false; }
  bool is_naughty(std::string_view key) const override { return keys_.contains(std::string(key)); }

 private:
  std::set<std::string> keys_;
};

}  // namespace vesk::purgatory::sync::testing
