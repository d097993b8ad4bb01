#pragma once
// The own control group (cgroup v2): its directory, and the figures the
// metrics render reads (CPU time, current memory) and the background git
// admission reads (CPU quota, throttling, memory pressure). Missing or
// unparsable files give nothing, not errors.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::metrics::cgroup {

struct Paths {
  std::filesystem::path proc_self_cgroup = "/proc/self/cgroup";
  std::filesystem::path cgroup_root = "/sys/fs/cgroup";
};

// The cgroup v2 path from the text of /proc/self/cgroup (the first "0::path"
// line), or nothing.
std::optional<std::string> v2_path(std::string_view proc_self_cgroup);
// The value of `key` in a flat-keyed file ("key value" lines, such as
// cpu.stat or memory.events): the first line with that key whose value is an
// unsigned decimal (a leading '+' allowed); lines with a bad value are passed.
std::optional<std::uint64_t> named_stat(std::string_view text, std::string_view key);
// usage_usec from the text of cpu.stat, in seconds.
std::optional<double> cpu_seconds(std::string_view cpu_stat);
// The byte count from the text of memory.current or memory.high (surrounding
// white space ignored; "max" is no number).
std::optional<std::uint64_t> memory_bytes(std::string_view memory_current);
// Quota divided by period from the text of cpu.max ("150000 100000" gives
// 1.5); nothing for "max", a zero period or anything unparsable.
std::optional<double> cpu_max_quota(std::string_view cpu_max);

// Reads the files: the directory of the own group, then its figures.
std::optional<std::filesystem::path> own_directory(const Paths& paths);
std::optional<double> read_cpu_seconds(const std::filesystem::path& dir);
std::optional<std::uint64_t> read_memory_bytes(const std::filesystem::path& dir);
// The whole text of one file of the group's directory, or nothing.
std::optional<std::string> read_file(const std::filesystem::path& dir, std::string_view name);

}  // namespace vesk::metrics::cgroup
