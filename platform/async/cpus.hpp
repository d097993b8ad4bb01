#pragma once
// How many CPUs this process may use: the CPUs of its affinity mask, lowered
// to the CPU quota of its control group (cgroup v2 cpu.max, cgroup v1
// cpu.cfs_quota_us over cpu.cfs_period_us), the tightest of the group and
// its ancestors. Thread counts and the allocator's arenas follow it, not the
// host's core count: a server held to 7 CPUs of a 64-core host sizes itself
// for 7.
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::async {

// Where the control-group figures are read (other roots for tests).
struct CpuLimitSources {
  std::filesystem::path proc_self_cgroup = "/proc/self/cgroup";
  std::filesystem::path cgroup_root = "/sys/fs/cgroup";
};

// Quota divided by period from the text of cpu.max ("150000 100000" gives
// 1.5); nothing for "max", a zero period or anything unparsable.
std::optional<double> cpu_max_quota(std::string_view cpu_max);

// The tightest CPU quota, in CPUs, of the process's control group and its
// ancestors (cgroup v2, else the v1 cpu controller); nothing without one.
std::optional<double> cgroup_cpu_limit(const CpuLimitSources& sources = {});

// `affinity` CPUs capped at the quota rounded up; at least 1.
unsigned usable_cpus_for(unsigned affinity, std::optional<double> quota);

// usable_cpus_for(the affinity mask's CPUs, else the machine's hardware
// threads, cgroup_cpu_limit()): taken once, at the first call.
unsigned usable_cpus();

}  // namespace platform::async
