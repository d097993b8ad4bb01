#pragma once
// The request-expiry pass: stored deletion requests and requests to vanish
// leave the main store once their served window ran out, and the tombstone
// store (with their lifecycle metadata) once their gating window ran out too.
#include <cstdint>
#include <string_view>

namespace vesk::nostr::lifecycle::deletion {

struct RequestCleanupReport {
  std::uint64_t examined = 0;               // lifecycle records listed at the start
  std::uint64_t main_removed = 0;           // request events removed from the main store
  std::uint64_t tombstone_removed = 0;      // payloads removed from the tombstone store
  std::uint64_t metadata_removed = 0;       // lifecycle metadata removed, expired and orphaned
  std::uint64_t indefinitely_retained = 0;  // used requests kept by the disrespector rule
  std::uint64_t skipped = 0;                // vanished or changed between listing and locking
  std::uint64_t failures = 0;
  friend bool operator==(const RequestCleanupReport&, const RequestCleanupReport&) = default;
};

// Records the pass in the metrics and logs "Deletion-request cleanup
// completed" with `phase` ("startup catch-up" or "periodic pass").
void log_request_cleanup(std::string_view phase, const RequestCleanupReport& report);

}  // namespace vesk::nostr::lifecycle::deletion
