/*
 * Limits how many background git jobs run at once, using an allowance that drops to 1 when the
 * cgroup files show CPU throttling or memory pressure and grows by about a fifth after an interval
 * without it. Each acquire() compares a fresh snapshot with the stored one under the mutex, then
 * takes a unit or waits for a release or a recheck time. The permit keeps the gate alive and
 * returns its unit through release_unit, which wakes the waiters. Units already handed out are not
 * taken back when the allowance drops.
 */
#include "src/purgatory/sync/pressure_gate.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "platform/base/log.hpp"

namespace vesk::purgatory::sync {

namespace {

namespace cg = metrics::cgroup;
namespace lg = platform::log;

constexpr std::string_view kTarget = "vesk_quorl::purgatory::sync::throttle";

// Compares with the room left before adding, so the sum is never formed when it would wrap; it
// stays at the maximum instead.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// memory.current at or above nine tenths of memory.high; the product is
// taken in 128 bits so a limit near 2^64 cannot wrap.
bool memory_near_high(std::uint64_t current, std::uint64_t high) {
  // The division rounds down: a limit of 1000 gives 900, so 900 is near and 899 is not, and a
  // limit of 15 gives 13.
  const unsigned __int128 threshold = static_cast<unsigned __int128>(high) * 9u / 10u;
  return static_cast<unsigned __int128>(current) >= threshold;
}

}  // namespace

// A tag defined only here, so other code cannot build one and has to go through create(). That
// matters because acquire() calls shared_from_this, which needs a gate owned by a shared_ptr.
struct BackgroundPressureGate::Private {};

std::optional<double> cgroup_cpu_quota(const cg::Paths& paths) {
  auto dir = cg::own_directory(paths);
  if (!dir) return std::nullopt;
  auto text = cg::read_file(*dir, "cpu.max");
  if (!text) return std::nullopt;
  return cg::cpu_max_quota(*text);
}

// cpu.stat and memory.events are required, and without either there is no snapshot and no pressure
// test. The two memory size files are optional; a missing memory.high just leaves out the nearness
// check.
std::optional<CgroupResourceSnapshot> cgroup_resource_snapshot(const cg::Paths& paths) {
  auto dir = cg::own_directory(paths);
  if (!dir) return std::nullopt;
  auto cpu_stat = cg::read_file(*dir, "cpu.stat");
  if (!cpu_stat) return std::nullopt;
  auto events = cg::read_file(*dir, "memory.events");
  if (!events) return std::nullopt;
  CgroupResourceSnapshot s;
  s.cpu_throttled_usec = cg::named_stat(*cpu_stat, "throttled_usec").value_or(0);
  s.memory_high_events = cg::named_stat(*events, "high").value_or(0);
  if (auto current = cg::read_file(*dir, "memory.current")) s.memory_current = cg::memory_bytes(*current).value_or(0);
  if (auto high = cg::read_file(*dir, "memory.high")) s.memory_high = cg::memory_bytes(*high);
  return s;
}

// The quota wins over the CPU count, and 1 stands in when both are missing. The value is rounded
// up, doubled and kept at 2 or more: a quota of 1.5 gives 4, a quota of 0.5 gives 2.
std::uint64_t probe_allowance_for(std::optional<double> cpu_quota, std::optional<unsigned> cpus) {
  double base = cpu_quota ? *cpu_quota : cpus ? static_cast<double>(*cpus) : 1.0;
  double whole = std::ceil(base);
  std::uint64_t units = 0;
  // Written as a negation because every comparison with NaN is false, so NaN ends up here too.
  if (!(whole > 0)) {
    units = 0;  // negative or NaN
  } else if (whole >= 18446744073709551616.0) {
    // Converting a double that does not fit the integer type is undefined, hence the test before
    // the cast.
    units = std::numeric_limits<std::uint64_t>::max();
  } else {
    units = static_cast<std::uint64_t>(whole);
  }
  std::uint64_t probe = saturating_add(units, units);
  return probe < 2 ? 2 : probe;
}

std::shared_ptr<BackgroundPressureGate> BackgroundPressureGate::create(PressureGateOptions options) {
  return std::make_shared<BackgroundPressureGate>(Private{}, std::move(options));
}

BackgroundPressureGate::BackgroundPressureGate(Private, PressureGateOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = steady_sync_clock();
  probe_allowance_ = probe_allowance_for(cgroup_cpu_quota(options_.cgroup), options_.available_cpus);
  // The counters in these files only grow, so this baseline keeps throttling from before the gate
  // existed from counting as new pressure.
  state_.last_snapshot = cgroup_resource_snapshot(options_.cgroup);
  state_.last_adjusted = options_.clock->now();
  state_.allowance = probe_allowance_;
  // Read again for the line, so it shows the quota alone, never the CPU count.
  const auto quota = cgroup_cpu_quota(options_.cgroup);
  VESK_LOG_INFO(kTarget, "Configured resource-aware background Git admission",
                lg::field("probe_allowance", probe_allowance_),
                quota ? lg::field("cpu_quota", *quota) : lg::field("cpu_quota", "none"));
}

std::uint64_t BackgroundPressureGate::allowance() const {
  std::lock_guard lock(mu_);
  return state_.allowance;
}

std::uint64_t BackgroundPressureGate::active() const {
  std::lock_guard lock(mu_);
  return state_.active;
}

boost::asio::awaitable<BackgroundPressurePermit> BackgroundPressureGate::acquire() {
  for (;;) {
    // Registered before the check: a release between the check and the
    // wait still wakes this caller.
    auto ticket = permit_released_.subscribe();
    // Read before the lock is taken, so file access does not hold up other callers or a release.
    auto reading = cgroup_resource_snapshot(options_.cgroup);
    bool admitted = false, warn = false, raised = false;
    std::uint64_t active_now = 0, allowance_now = 0;
    {
      std::lock_guard lock(mu_);
      const auto now = options_.clock->now();
      bool pressure = false;
      if (reading && state_.last_snapshot) {
        const auto& last = *state_.last_snapshot;
        pressure = reading->memory_high_events > last.memory_high_events ||
                   reading->cpu_throttled_usec > last.cpu_throttled_usec;
        // A limit of 0 is left out, since its threshold would be 0 and any usage would count as
        // pressure.
        if (!pressure && reading->memory_high && *reading->memory_high != 0)
          pressure = memory_near_high(reading->memory_current, *reading->memory_high);
        state_.last_snapshot = reading;
      } else if (reading) {
        // The first reading only sets the baseline.
        state_.last_snapshot = reading;
      }
      if (pressure) {
        if (!state_.last_pressure_warning || now - *state_.last_pressure_warning >= kPressureWarningInterval) {
          warn = true;
          state_.last_pressure_warning = now;
        }
        // Down to 1 and not 0, so one job can still start once none is active. Resetting the
        // adjustment time also puts the next raise a full step interval away.
        state_.allowance = 1;
        state_.last_adjusted = now;
      } else if (now - state_.last_adjusted >= kAllowanceStepInterval) {
        // Adds a fifth but at least 1, so small values grow as well: 1 becomes 2, 4 becomes 5, 10
        // becomes 12.
        state_.allowance = saturating_add(state_.allowance, std::max<std::uint64_t>(1, state_.allowance / 5));
        state_.last_adjusted = now;
        raised = true;
      }
      active_now = state_.active;
      allowance_now = state_.allowance;
      // After a drop `active` can be above the allowance. With 6 active and an allowance of 1,
      // nobody is admitted until all 6 have been released.
      if (state_.active < state_.allowance) {
        ++state_.active;
        admitted = true;
      }
    }
    if (warn)
      VESK_LOG_WARN(kTarget, "Resource pressure paused new background Git fan-out", lg::field("active", active_now));
    if (raised)
      VESK_LOG_DEBUG(kTarget, "Raised background Git allowance after a healthy resource window",
                     lg::field("allowance", allowance_now));
    if (admitted) co_return BackgroundPressurePermit(shared_from_this());
    // The deadline is needed besides the ticket: the allowance can rise with time alone, and only
    // a caller going round this loop raises it.
    co_await options_.clock->wait(ticket, options_.clock->now() + kPressureRecheck);
  }
}

void BackgroundPressureGate::release_unit() noexcept {
  {
    std::lock_guard lock(mu_);
    // The test keeps the unsigned count from wrapping below 0, which would block every later
    // admission.
    if (state_.active > 0) --state_.active;
  }
  permit_released_.notify_all();
}

BackgroundPressurePermit& BackgroundPressurePermit::operator=(BackgroundPressurePermit&& o) noexcept {
  if (this != &o) {
    // Gives back the unit held so far before taking over the other. The self-assignment test above
    // keeps a permit from losing its own unit here.
    release();
    gate_ = std::move(o.gate_);
  }
  return *this;
}

void BackgroundPressurePermit::release() noexcept {
  // Moving the pointer out empties `gate_`, so a second call does nothing and a unit is returned
  // once.
  if (auto gate = std::move(gate_)) gate->release_unit();
}

}  // namespace vesk::purgatory::sync
