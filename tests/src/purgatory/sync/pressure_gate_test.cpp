// The background pressure gate over cgroup files under a temporary root.
#include "src/purgatory/sync/pressure_gate.hpp"

#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "tests/src/purgatory/sync/sync_test_support.hpp"
#include "tests/support/log_capture.hpp"

namespace vesk::purgatory::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CgroupTree;
using testing::ManualClock;

TEST(PressureGateProbe, TwiceTheRoundedUpQuotaOrCpuCount) {
  struct Case {
    std::optional<double> quota;
    std::optional<unsigned> cpus;
    std::uint64_t want;
  };
  // A quota wins over the CPU count and is rounded up before doubling: 1.5 becomes 2, then 4, even
  // with 8 CPUs. Zero, negative and unknown inputs end at the floor of 2, and 1e30 saturates
  // instead of overflowing the integer.
  const Case cases[] = {
      {std::nullopt, 8u, 16}, {1.5, 8u, 4},  {0.5, 8u, 2},           {2.0, 1u, 4},
      {std::nullopt, std::nullopt, 2}, {0.0, 8u, 2}, {-3.0, 8u, 2},  {std::nullopt, 1u, 2},
      {1e30, 1u, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(probe_allowance_for(c.quota, c.cpus), c.want)
        << (c.quota ? std::to_string(*c.quota) : "none") << " / " << (c.cpus ? std::to_string(*c.cpus) : "none");
}

TEST(PressureGateReadings, DirectoryQuotaAndSnapshotFromTheFiles) {
  CgroupTree t;
  // cgroup v1 only: no directory, so nothing at all.
  CgroupTree::write_at(t.paths.proc_self_cgroup, "4:memory:/a\n2:cpu,cpuacct:/a\n");
  // The group's files are all present and readable, so the empty results below come from the
  // missing "0::" line alone.
  t.healthy();
  t.write("cpu.max", "200000 100000\n");
  EXPECT_EQ(cgroup_cpu_quota(t.paths), std::nullopt);
  EXPECT_EQ(cgroup_resource_snapshot(t.paths), std::nullopt);

  // A nested path, and the root group.
  CgroupTree::write_at(t.paths.proc_self_cgroup, "0::/system.slice/app.service\n");
  CgroupTree::write_at(t.paths.cgroup_root / "system.slice/app.service/cpu.max", "150000 100000\n");
  // Quota divided by period: 150000 / 100000 = 1.5 CPUs.
  EXPECT_EQ(cgroup_cpu_quota(t.paths), 1.5);
  CgroupTree::write_at(t.paths.proc_self_cgroup, "0::/\n");
  CgroupTree::write_at(t.paths.cgroup_root / "cpu.max", "max 100000\n");
  EXPECT_EQ(cgroup_cpu_quota(t.paths), std::nullopt);

  CgroupTree::write_at(t.paths.proc_self_cgroup, "0::/app\n");
  // Back in "app", whose cpu.max still holds the 200000 / 100000 written at the start.
  EXPECT_EQ(cgroup_cpu_quota(t.paths), 2.0);
  // A line whose number does not parse is passed over for the next one with the same name, and a
  // leading plus sign is accepted, so the snapshot below reads 7 and 3.
  t.write("cpu.stat", "throttled_usec x\nthrottled_usec 7\n");
  t.write("memory.events", "high +3\n");
  t.write("memory.current", "12345\n");
  t.write("memory.high", "4096\n");
  EXPECT_EQ(cgroup_resource_snapshot(t.paths), (CgroupResourceSnapshot{7, 3, 12345, 4096}));

  // Missing lines count as 0; an unreadable current as 0; "max" as no limit.
  t.write("cpu.stat", "usage_usec 1\n");
  t.write("memory.events", "low 1\n");
  t.remove("memory.current");
  t.write("memory.high", "max\n");
  EXPECT_EQ(cgroup_resource_snapshot(t.paths), (CgroupResourceSnapshot{0, 0, 0, std::nullopt}));

  // cpu.stat or memory.events unreadable: no reading.
  t.remove("memory.events");
  EXPECT_EQ(cgroup_resource_snapshot(t.paths), std::nullopt);
}

// The tree starts without counter files. Tests that want a baseline taken at creation must call
// healthy() before gate(); otherwise the first acquire only sets the baseline and cannot report
// pressure.
struct GateFixture {
  CgroupTree tree;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  vesk::testing::LogCapture logs;
  platform::async::Runtime rt{2};

  // healthy() writes no cpu.max, so the default of 2 CPUs gives a starting allowance of 4, the
  // figure most tests below build on.
  std::shared_ptr<BackgroundPressureGate> gate(std::optional<unsigned> cpus = 2) {
    PressureGateOptions o;
    o.cgroup = tree.paths;
    o.clock = clock;
    o.available_cpus = cpus;
    return BackgroundPressureGate::create(o);
  }
  // One acquire whose permit is dropped at once.
  void pass(BackgroundPressureGate& g) {
    // The gate is passed by reference, which is sound because block_on returns only after the
    // coroutine has ended. The permit dies with the coroutine, so nothing stays active between
    // passes.
    rt.block_on([](BackgroundPressureGate& g) -> asio::awaitable<void> { auto p = co_await g.acquire(); }(g));
  }
  std::size_t warnings() const { return logs.matching("WARN Resource pressure paused new background Git fan-out").size(); }
};

TEST(PressureGate, StartLineShowsTheProbeAndTheQuotaOnly) {
  GateFixture f;
  f.tree.healthy();
  f.tree.write("cpu.max", "200000 100000\n");
  auto g = f.gate(8);
  // The quota of 2 CPUs gives 4; the 8 available CPUs would have given 16.
  EXPECT_EQ(g->probe_allowance(), 4u);
  EXPECT_EQ(g->allowance(), 4u);
  auto lines = f.logs.matching("INFO Configured resource-aware background Git admission");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("probe_allowance=4"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("cpu_quota=2"), std::string::npos) << lines[0];

  f.tree.remove("cpu.max");
  auto unlimited = f.gate(3);
  EXPECT_EQ(unlimited->probe_allowance(), 6u);
  lines = f.logs.matching("INFO Configured resource-aware background Git admission");
  // The capture keeps the first gate's line as well, so the second gate's line is at index 1.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("cpu_quota=none"), std::string::npos) << lines[1];
}

TEST(PressureGate, RisingCountersDropTheAllowanceAndAWaiterIsWokenByTheRelease) {
  GateFixture f;
  f.tree.healthy();
  auto g = f.gate();
  f.rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await g->acquire();
    auto second = co_await g->acquire();
    EXPECT_EQ(g->allowance(), 4u);
    // Throttling starts: the allowance drops to 1 and a new caller waits
    // while permits admitted before stay valid.
    f.tree.healthy(/*throttled=*/50);
    // Two permits are out when the reading rises from 0 to 50, so the allowance of 1 leaves no
    // room for a third.
    auto third = testing::spawn(ex, g->acquire());
    EXPECT_TRUE(co_await testing::eventually([&] { return g->allowance() == 1; }));
    // Real time, not the manual clock: its deadline waits last about a millisecond, so a waiter
    // gets many chances to be admitted wrongly before the check.
    co_await platform::async::sleep_for(20ms);
    EXPECT_FALSE(third.done->load());
    EXPECT_EQ(g->active(), 2u);
    first.release();
    f.tree.healthy(/*throttled=*/60);
    co_await platform::async::sleep_for(20ms);
    EXPECT_FALSE(third.done->load());  // one still held, allowance 1
    // Admitted once the last permit goes, although the counters still rise.
    f.tree.healthy(/*throttled=*/70);
    second.release();
    EXPECT_TRUE(co_await testing::eventually([&] { return third.done->load(); }));
    EXPECT_EQ(g->active(), 1u);
    // The manual clock never moved in this test, so the allowance had no healthy second in which
    // to climb.
    EXPECT_EQ(g->allowance(), 1u);
  }());
}

TEST(PressureGate, OneWarningPerMinuteOfPressure) {
  GateFixture f;
  f.tree.healthy();
  auto g = f.gate();
  std::uint64_t throttled = 0;
  auto pressured_pass = [&] {
    // The counter has to grow on each pass, since pressure is a rise since the last reading and
    // not a high value.
    f.tree.healthy(throttled += 10);
    f.pass(*g);
    EXPECT_EQ(g->allowance(), 1u);
  };
  pressured_pass();
  EXPECT_EQ(f.warnings(), 1u);
  f.clock->advance(30s);
  pressured_pass();
  EXPECT_EQ(f.warnings(), 1u);
  f.clock->advance(30s);
  pressured_pass();
  // Exactly 60 seconds after the first warning is enough for the next one; the pass at 30 seconds
  // lowered the allowance silently.
  EXPECT_EQ(f.warnings(), 2u);
  // memory.events counts as well as cpu.stat.
  f.clock->advance(60s);
  // cpu.stat stays at 30 from the last pass, so only the high count going from 0 to 1 can cause
  // this warning.
  f.tree.write("memory.events", "high 1\n");
  f.pass(*g);
  EXPECT_EQ(f.warnings(), 3u);
  EXPECT_NE(f.logs.matching("WARN Resource pressure")[0].find("active=0"), std::string::npos);
}

TEST(PressureGate, HealthySecondsClimbOneStepEach) {
  GateFixture f;
  f.tree.healthy();
  auto g = f.gate();
  // The rise from 0 to 5 drops the allowance from 4 to 1, the bottom of the climb.
  f.tree.healthy(5);
  f.pass(*g);
  ASSERT_EQ(g->allowance(), 1u);
  std::vector<std::uint64_t> seen;
  for (int i = 0; i < 14; ++i) {
    f.clock->advance(1s);
    f.pass(*g);
    seen.push_back(g->allowance());
    // A second reading within the same second does not climb.
    f.clock->advance(500ms);
    f.pass(*g);
    EXPECT_EQ(g->allowance(), seen.back());
    // Takes the half second back, so the next round begins exactly one second after the last
    // climb.
    f.clock->advance(-500ms);
  }
  // The steps fit a fifth of the current value rounded down, but at least 1: 9 + 1 = 10, 10 + 2 =
  // 12, 16 + 3 = 19. The climb also passes the starting allowance of 4, which is therefore no
  // ceiling.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 16, 19, 22}));
  EXPECT_EQ(f.logs.matching("DEBUG Raised background Git allowance after a healthy resource window").size(), 14u);
}

TEST(PressureGate, MemoryNearTheHighLimitIsPressure) {
  GateFixture f;
  f.tree.healthy();
  f.tree.write("memory.high", "1000\n");
  // The threshold is 90 percent of the limit and is itself pressure: 899 of 1000 passes, 900 does
  // not. The counters stay at zero, so memory alone decides.
  f.tree.write("memory.current", "899\n");
  auto g = f.gate();
  f.pass(*g);
  EXPECT_EQ(g->allowance(), 4u);
  f.tree.write("memory.current", "900\n");
  f.pass(*g);
  EXPECT_EQ(g->allowance(), 1u);
  // A limit near 2^64 must not wrap the threshold to a small number.
  f.clock->advance(2s);
  f.tree.write("memory.high", "18446744073709551615\n");
  f.tree.write("memory.current", "1000\n");
  f.pass(*g);
  // Two seconds have passed but the allowance rises by a single step, because one reading climbs
  // at most once.
  EXPECT_EQ(g->allowance(), 2u);
  // A limit of 0 is no limit.
  f.clock->advance(2s);
  f.tree.write("memory.high", "0\n");
  f.pass(*g);
  // Usage is still 1000, which would be over the threshold if 0 were taken as a real limit.
  EXPECT_EQ(g->allowance(), 3u);
}

TEST(PressureGate, TheFirstReadingOnlySetsTheBaseline) {
  GateFixture f;
  auto g = f.gate();  // no cgroup files yet: no reading at creation
  f.tree.healthy(1000, 1000);
  f.tree.write("memory.high", "1000\n");
  f.tree.write("memory.current", "5000\n");
  f.pass(*g);
  // Memory is already far over its limit here, yet a first reading is not judged at all, neither
  // by counters nor by memory.
  EXPECT_EQ(g->allowance(), 4u);
  EXPECT_EQ(f.warnings(), 0u);
  f.pass(*g);  // same counters, memory over the threshold
  // Unlike the counters, memory needs no rise between readings: being over the threshold is
  // enough.
  EXPECT_EQ(g->allowance(), 1u);
}

TEST(PressureGate, WithoutCgroupItNeverSeesPressureAndStillClimbs) {
  GateFixture f;
  std::filesystem::remove(f.tree.paths.proc_self_cgroup);
  // With neither a quota nor a CPU count the probe falls back to 2.
  auto g = f.gate(std::nullopt);
  EXPECT_EQ(g->probe_allowance(), 2u);
  f.pass(*g);
  f.clock->advance(1s);
  f.pass(*g);
  // A missing reading counts as healthy, so one second gives one step: 2 + 1 = 3.
  EXPECT_EQ(g->allowance(), 3u);
  EXPECT_EQ(f.warnings(), 0u);
}

}  // namespace
}  // namespace vesk::purgatory::sync
