/*
 * Holds the mark that children get and takes such marks apart again; the entry is kept ready-made
 * under a mutex, so child_marker_entry just copies it.
 */
#include "platform/process/run_marker.hpp"

#include <mutex>

#include "platform/base/encoding.hpp"

namespace platform::process {

namespace {

std::mutex g_marker_mu;
std::optional<std::string> g_marker_entry;  // guarded by g_marker_mu

}  // namespace

const std::string& own_run() {
  // Drawn once, on the first call, even when several threads call together.
  static const std::string run = random_alnum(16);
  return run;
}

void mark_children(std::string_view scope) {
  std::string entry = std::string(kRunMarkerVariable) + "=" + own_run() + ":" + std::string(scope);
  std::lock_guard lock(g_marker_mu);
  g_marker_entry = std::move(entry);
}

std::optional<std::string> child_marker_entry() {
  std::lock_guard lock(g_marker_mu);
  return g_marker_entry;
}

std::optional<RunMarker> parse_run_marker(std::string_view entry) {
  if (!entry.starts_with(kRunMarkerVariable) || entry.substr(kRunMarkerVariable.size(), 1) != "=")
    return std::nullopt;
  const std::string_view value = entry.substr(kRunMarkerVariable.size() + 1);
  // The run name never holds a colon; the scope may.
  const auto colon = value.find(':');
  // "ab:/data:x" gives run "ab" and scope "/data:x"; "ab:" passes with an empty scope, while ":x"
  // has no run name and is refused.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return RunMarker{std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))};
}

}  // namespace platform::process
