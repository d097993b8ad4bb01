#pragma once
// The start-up sweep of the contributor tree: zero-ref repositories and
// emptied submitter directories left by a crash or an earlier run go
// before the first request is served.
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace vesk::quorl06::cleanup {

inline constexpr std::string_view kLogTarget = "vesk_quorl::quorl06::cleanup";

struct ScanCounts {
  std::size_t repositories = 0;
  std::size_t submitter_dirs = 0;
  friend bool operator==(const ScanCounts&, const ScanCounts&) = default;
};

// Blocking. Takes no lock: it must run before any request or staging work.
// Removes every <root>/prs/<64 hex>/<name>.git whose refs list empty and
// whose staging record owes no history, then every submitter directory
// that is left empty. Failures are logged and skipped.
ScanCounts scan_on_startup(const std::filesystem::path& git_root);

}  // namespace vesk::quorl06::cleanup
