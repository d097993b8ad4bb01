#include "src/metrics/cgroup.hpp"

#include "platform/async/cpus.hpp"
#include "platform/base/text_file.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

namespace vesk::metrics::cgroup {

namespace {

std::optional<std::string> read_text(const std::filesystem::path& p) { return platform::read_text_file(p); }

// An unsigned 64-bit decimal with an optional leading '+', nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first two white-space separated words of a line; fewer give fewer.
std::size_t first_words(std::string_view line, std::string_view (&words)[2]) {
  std::size_t n = 0, i = 0;
  while (n < 2) {
    while (i < line.size() && is_space(line[i])) ++i;
    if (i >= line.size()) break;
    auto start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    words[n++] = line.substr(start, i - start);
  }
  return n;
}

}  // namespace

std::optional<std::string> v2_path(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    auto c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    if (line.substr(0, c1) == "0" && c2 == c1 + 1) return std::string(line.substr(c2 + 1));
  }
  return std::nullopt;
}


std::optional<std::uint64_t> named_stat(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::string_view words[2];
    if (first_words(line, words) < 2 || words[0] != key) continue;
    if (auto v = parse_u64(words[1])) return v;
  }
  return std::nullopt;
}

std::optional<double> cpu_seconds(std::string_view text) {
  auto usec = named_stat(text, "usage_usec");
  if (!usec) return std::nullopt;
  return static_cast<double>(*usec) / 1'000'000.0;
}

std::optional<double> cpu_max_quota(std::string_view text) { return platform::async::cpu_max_quota(text); }

std::optional<std::uint64_t> memory_bytes(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return parse_u64(text);
}

std::optional<std::filesystem::path> own_directory(const Paths& paths) {
  auto text = read_text(paths.proc_self_cgroup);
  if (!text) return std::nullopt;
  auto rel = v2_path(*text);
  if (!rel) return std::nullopt;
  std::string_view r = *rel;
  while (!r.empty() && r.front() == '/') r.remove_prefix(1);
  return r.empty() ? paths.cgroup_root : paths.cgroup_root / std::string(r);
}

std::optional<double> read_cpu_seconds(const std::filesystem::path& dir) {
  auto text = read_text(dir / "cpu.stat");
  return text ? cpu_seconds(*text) : std::nullopt;
}

std::optional<std::uint64_t> read_memory_bytes(const std::filesystem::path& dir) {
  auto text = read_text(dir / "memory.current");
  return text ? memory_bytes(*text) : std::nullopt;
}

std::optional<std::string> read_file(const std::filesystem::path& dir, std::string_view name) {
  return read_text(dir / std::string(name));
}

}  // namespace vesk::metrics::cgroup
