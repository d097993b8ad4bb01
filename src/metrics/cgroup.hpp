#pragma once
// CPU time and current memory of the own control group (cgroup v2), read on
// every metrics render. Missing or unparsable files give nothing, not errors.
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
// usage_usec from the text of cpu.stat, in seconds.
std::optional<double> cpu_seconds(std::string_view cpu_stat);
// The byte count from the text of memory.current.
std::optional<std::uint64_t> memory_bytes(std::string_view memory_current);

// Reads the files: the directory of the own group, then its figures.
std::optional<std::filesystem::path> own_directory(const Paths& paths);
std::optional<double> read_cpu_seconds(const std::filesystem::path& dir);
std::optional<std::uint64_t> read_memory_bytes(const std::filesystem::path& dir);

}  // namespace vesk::metrics::cgroup
