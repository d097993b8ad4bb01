#pragma once
// Admission of background git work by the resources of the own cgroup: every
// fetch pass holds one permit of the process-wide gate. The allowance starts
// from the CPU quota, drops to one pass at a time when the cgroup reports CPU
// throttling or memory pressure, and climbs one step per healthy second.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/async/notify.hpp"
#include "platform/async/runtime.hpp"
#include "src/metrics/cgroup.hpp"
#include "src/purgatory/sync/clock.hpp"

namespace vesk::purgatory::sync {

// One reading of the own cgroup's pressure figures.
struct CgroupResourceSnapshot {
  std::uint64_t cpu_throttled_usec = 0;  // "throttled_usec" of cpu.stat, 0 without the line
  std::uint64_t memory_high_events = 0;  // "high" of memory.events, 0 without the line
  std::uint64_t memory_current = 0;      // memory.current, 0 when unreadable
  std::optional<std::uint64_t> memory_high;  // memory.high; nothing for "max" or unreadable

  bool operator==(const CgroupResourceSnapshot&) const = default;
};

// The quota of cpu.max in CPUs; nothing without a cgroup v2 directory, for
// "max" or an unusable file.
std::optional<double> cgroup_cpu_quota(const metrics::cgroup::Paths& paths = {});
// Nothing when the directory is unknown or cpu.stat or memory.events cannot
// be read.
std::optional<CgroupResourceSnapshot> cgroup_resource_snapshot(const metrics::cgroup::Paths& paths = {});

// 2 × ceil(quota, else the CPUs available, else 1), at least 2.
std::uint64_t probe_allowance_for(std::optional<double> cpu_quota, std::optional<unsigned> available_cpus);

inline constexpr std::chrono::seconds kPressureWarningInterval{60};
inline constexpr std::chrono::seconds kAllowanceStepInterval{1};
inline constexpr std::chrono::milliseconds kPressureRecheck{100};

struct PressureGateOptions {
  metrics::cgroup::Paths cgroup;
  std::shared_ptr<SyncClock> clock = steady_sync_clock();
  // The CPU figure used without a quota; the machine's own when unset.
  std::optional<unsigned> available_cpus = platform::async::usable_cpus();
};

class BackgroundPressureGate;

// One unit of the gate's allowance; dropping it gives the unit back. A
// moved-from permit holds nothing.
class BackgroundPressurePermit {
 public:
  BackgroundPressurePermit() = default;
  BackgroundPressurePermit(BackgroundPressurePermit&& o) noexcept = default;
  BackgroundPressurePermit& operator=(BackgroundPressurePermit&& o) noexcept;
  BackgroundPressurePermit(const BackgroundPressurePermit&) = delete;
  BackgroundPressurePermit& operator=(const BackgroundPressurePermit&) = delete;
  ~BackgroundPressurePermit() { release(); }

  void release() noexcept;
  bool holds() const { return gate_ != nullptr; }

 private:
  friend class BackgroundPressureGate;
  explicit BackgroundPressurePermit(std::shared_ptr<BackgroundPressureGate> gate) : gate_(std::move(gate)) {}
  std::shared_ptr<BackgroundPressureGate> gate_;
};

class BackgroundPressureGate : public std::enable_shared_from_this<BackgroundPressureGate> {
 public:
  // Takes the first reading and logs the start line.
  static std::shared_ptr<BackgroundPressureGate> create(PressureGateOptions options = {});

  // Waits until one more pass is admitted.
  boost::asio::awaitable<BackgroundPressurePermit> acquire();

  std::uint64_t probe_allowance() const { return probe_allowance_; }
  std::uint64_t allowance() const;
  std::uint64_t active() const;

  struct Private;
  BackgroundPressureGate(Private, PressureGateOptions options);

 private:
  friend class BackgroundPressurePermit;

  struct State {
    std::optional<CgroupResourceSnapshot> last_snapshot;
    SyncClock::time_point last_adjusted;
    std::optional<SyncClock::time_point> last_pressure_warning;
    std::uint64_t active = 0;
    std::uint64_t allowance = 0;
  };

  void release_unit() noexcept;

  PressureGateOptions options_;
  std::uint64_t probe_allowance_ = 0;
  mutable std::mutex mu_;
  State state_;  // guarded by mu_
  platform::async::Notify permit_released_;
};

}  // namespace vesk::purgatory::sync
