#pragma once
// What the start-up reconciliation of the deletion lifecycle counted: the
// stored requests brought in line with the settings, then the four listing
// passes (blacklist parity and restore, whitelist parity and restore).
#include <cstdint>

namespace vesk::nostr::lifecycle::deletion {

struct RequestLifecycleStartupReport {
  std::uint64_t main_payloads_scanned = 0;
  std::uint64_t tombstone_payloads_scanned = 0;
  std::uint64_t unique_requests = 0;
  std::uint64_t migrated = 0;
  std::uint64_t existing_metadata = 0;
  std::uint64_t reclassified = 0;
  std::uint64_t disrespector_newly_used = 0;
  std::uint64_t promoted = 0;
  std::uint64_t removed = 0;
  std::uint64_t failures = 0;
  friend bool operator==(const RequestLifecycleStartupReport&, const RequestLifecycleStartupReport&) = default;
};

struct BlacklistParityReport {
  std::uint64_t scanned = 0, matched = 0, attempted = 0, succeeded = 0, failed = 0;
  friend bool operator==(const BlacklistParityReport&, const BlacklistParityReport&) = default;
};

struct WhitelistParityReport {
  std::uint64_t scanned = 0, mismatched = 0, attempted = 0, succeeded = 0, failed = 0;
  friend bool operator==(const WhitelistParityReport&, const WhitelistParityReport&) = default;
};

struct RestorePassReport {
  std::uint64_t scanned_scopes = 0, attempted = 0, succeeded = 0, failed = 0, skipped = 0;
  friend bool operator==(const RestorePassReport&, const RestorePassReport&) = default;
};

// What the start's second looks found (restart_looks.cpp): the requests
// first seen since the watermark, the stored events they name, and how many
// of those a request took out again.
struct RequestLooksReport {
  std::uint64_t requests = 0;
  std::uint64_t events = 0;
  std::uint64_t removed = 0;
  friend bool operator==(const RequestLooksReport&, const RequestLooksReport&) = default;
};

struct StartupReport {
  RequestLifecycleStartupReport request_lifecycle;
  BlacklistParityReport blacklist_parity;
  RestorePassReport blacklist_restore;
  WhitelistParityReport whitelist_parity;
  RestorePassReport whitelist_restore;
  friend bool operator==(const StartupReport&, const StartupReport&) = default;
};

}  // namespace vesk::nostr::lifecycle::deletion
