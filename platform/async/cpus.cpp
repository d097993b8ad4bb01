/*
 * Combines the CPUs the scheduler lets the process run on with the quota of its control group into
 * one thread count. The group's path comes from the lines of the process's cgroup file; the walk
 * along that path reads a quota at each level through a reader for v1 or v2 and keeps the
 * smallest. A missing or malformed file counts as no quota, not as an error, so the result then
 * rests on the affinity alone.
 */
#include "platform/async/cpus.hpp"

#include "platform/base/text_file.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace platform::async {

namespace {

using platform::read_text_file;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A signed decimal and nothing else.
std::optional<long long> parse_integer(std::string_view s) {
  s = trimmed(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer must reach the end of the text, so "12x" is refused, as are "max" and a value
  // too large for long long.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// cpu.cfs_quota_us over cpu.cfs_period_us of one v1 directory; -1 (no
// quota) and unreadable files give nothing.
std::optional<double> v1_quota(const std::filesystem::path& dir) {
  auto quota = read_text_file(dir / "cpu.cfs_quota_us");
  auto period = read_text_file(dir / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  auto q = parse_integer(*quota), p = parse_integer(*period);
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return static_cast<double>(*q) / static_cast<double>(*p);
}

std::optional<double> v2_quota(const std::filesystem::path& dir) {
  auto text = read_text_file(dir / "cpu.max");
  return text ? cpu_max_quota(*text) : std::nullopt;
}

// An absent quota means unlimited, so it loses to a present one: nothing and 2.0 give 2.0, while
// 1.5 and 2.0 give 1.5.
std::optional<double> tighter(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The tightest quota from the group's directory up to the hierarchy's root.
// A group path that is not below the mount (a container that mounts its own
// group as the root) leaves the root alone to read.
template <class Read>
std::optional<double> along_path(const std::filesystem::path& mount, std::string_view group, Read read) {
  while (!group.empty() && group.front() == '/') group.remove_prefix(1);
  std::optional<double> best = read(mount);
  std::filesystem::path dir = mount;
  std::vector<std::filesystem::path> levels;
  for (const auto& part : std::filesystem::path(std::string(group))) {
    dir /= part;
    std::error_code ec;
    // The levels are read only once the whole path is known to exist, so a path that matches the
    // mount just partway adds none of its directories to the root's figure.
    if (!std::filesystem::is_directory(dir, ec)) return best;
    levels.push_back(dir);
  }
  for (const auto& level : levels) best = tighter(best, read(level));
  return best;
}

struct GroupLine {
  std::string_view controllers;
  std::string_view path;
};

// Splits at the first two colons only, so later ones stay in the path: "4:cpu,cpuacct:/a" gives
// "cpu,cpuacct" and "/a". The views point into `text`, which must outlive the result.
std::vector<GroupLine> group_lines(std::string_view text) {
  std::vector<GroupLine> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    auto c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    out.push_back({line.substr(c1 + 1, c2 - c1 - 1), trimmed(line.substr(c2 + 1))});
  }
  return out;
}

// Compares whole names between commas, so "cpuacct" or "cpuset" alone does not match.
bool names_cpu(std::string_view controllers) {
  while (!controllers.empty()) {
    auto comma = controllers.find(',');
    if (controllers.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

unsigned affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // Reached when the mask can't be read, for instance on a kernel whose mask is larger than
  // cpu_set_t; hardware_concurrency may itself return 0, hence the floor.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::optional<double> cpu_max_quota(std::string_view text) {
  text = trimmed(text);
  const auto space = text.find_first_of(" \t");
  // Both fields are required; with "max 100000" it is the quota that then fails to parse.
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = parse_integer(text.substr(0, space));
  auto period = parse_integer(text.substr(space + 1));
  if (!quota || !period || *quota < 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> cgroup_cpu_limit(const CpuLimitSources& sources) {
  auto text = read_text_file(sources.proc_self_cgroup);
  if (!text) return std::nullopt;
  const auto lines = group_lines(*text);
  for (const auto& l : lines)
    if (l.controllers.empty()) {
      // cgroup v2: the unified hierarchy, when its cpu controller is on.
      if (auto q = along_path(sources.cgroup_root, l.path, v2_quota)) return q;
    }
  // Also reached when a v2 line was found but gave no quota, as on a host that mounts both
  // hierarchies.
  for (const auto& l : lines) {
    if (!names_cpu(l.controllers)) continue;
    // cgroup v1: the cpu controller's hierarchy, mounted under its own name
    // ("cpu" or the joint "cpu,cpuacct").
    for (const std::string_view mount : {l.controllers, std::string_view("cpu"), std::string_view("cpu,cpuacct")}) {
      const auto dir = sources.cgroup_root / std::string(mount);
      std::error_code ec;
      // The first directory that exists decides, even when it yields no quota.
      if (std::filesystem::is_directory(dir, ec)) return along_path(dir, l.path, v1_quota);
    }
  }
  return std::nullopt;
}

unsigned usable_cpus_for(unsigned affinity, std::optional<double> quota) {
  unsigned n = std::max(1u, affinity);
  if (quota && *quota > 0) {
    // A quota of 2.5 on 8 CPUs gives 3, and 0.5 gives 1; a quota of 0 is passed over and leaves 8.
    // Comparing as double first means a huge quota is never converted to unsigned.
    const double whole = std::ceil(*quota);
    if (whole < static_cast<double>(n)) n = std::max(1u, static_cast<unsigned>(whole));
  }
  return n;
}

unsigned usable_cpus() {
  // Initialisation of a local static is thread-safe, so concurrent first callers get the same
  // figure; a later change of quota or affinity goes unnoticed.
  static const unsigned n = usable_cpus_for(affinity_cpus(), cgroup_cpu_limit());
  return n;
}

}  // namespace platform::async
