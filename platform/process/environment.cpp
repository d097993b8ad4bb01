/*
 * Builds a child's environment in layers: the inherited entries that pass the filters, then the
 * command's own settings, then the run mark. Each later layer erases entries of the same name
 * before it appends, so the order decides which value the child sees. Registered secret names are
 * shared between threads behind one mutex.
 */
#include "platform/process/environment.hpp"

#include <algorithm>
#include <mutex>
#include <unistd.h>

#include "platform/process/run_marker.hpp"

extern char** environ;

namespace platform::process {

namespace {

std::mutex g_extra_mu;
std::vector<std::string> g_extra_secrets;  // guarded by g_extra_mu

constexpr std::string_view kBuiltInSecrets[] = {
    "VESK_RELAY_OWNER_NSEC",
    "CREDENTIALS_DIRECTORY",
};

std::string_view name_of(std::string_view entry) {
  // An entry without "=" counts as all name, and "=x" gives an empty name, which child_environment
  // skips.
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

bool is_secret_variable(std::string_view name) {
  for (auto s : kBuiltInSecrets)
    if (name == s) return true;
  std::lock_guard lock(g_extra_mu);
  return std::find(g_extra_secrets.begin(), g_extra_secrets.end(), name) != g_extra_secrets.end();
}

void add_secret_variable(std::string name) {
  std::lock_guard lock(g_extra_mu);
  // Searches the list directly: is_secret_variable takes the same non-recursive mutex and would
  // deadlock here.
  if (std::find(g_extra_secrets.begin(), g_extra_secrets.end(), name) == g_extra_secrets.end())
    g_extra_secrets.push_back(std::move(name));
}

std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto name = name_of(entry);
    if (name.empty() || name == kRunMarkerVariable || is_secret_variable(name)) continue;
    if (std::find(cmd.env_remove.begin(), cmd.env_remove.end(), name) != cmd.env_remove.end()) continue;
    bool overridden = std::any_of(cmd.env_set.begin(), cmd.env_set.end(),
                                  [&](const auto& kv) { return kv.first == name; });
    if (overridden) continue;
    out.emplace_back(entry);
  }
  // With A=1 and then A=2 in env_set, the second round erases "A=1" and appends "A=2".
  for (const auto& [name, value] : cmd.env_set) {
    // The last setting of a name wins.
    std::erase_if(out, [&](const std::string& e) { return name_of(e) == name; });
    out.push_back(name + "=" + value);
  }
  // Last, so that nothing replaces it.
  if (auto marker = child_marker_entry()) {
    // The inherited mark was skipped above, so this drops one that env_set brought in.
    std::erase_if(out, [](const std::string& e) { return name_of(e) == kRunMarkerVariable; });
    out.push_back(std::move(*marker));
  }
  return out;
}

}  // namespace platform::process
