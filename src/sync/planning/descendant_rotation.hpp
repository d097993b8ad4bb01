#pragma once
// The historic side of thread (descendant) coverage: the descendant
// filters that do not fit a relay's live budget are asked for in a
// rotation of REQ groups, one request in flight per relay, each group
// resuming a little before where its last successful request ended.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/nostr/filter.hpp"
#include "src/util/clock.hpp"

namespace vesk::sync {

// A group's next request starts this long before its last until.
inline constexpr std::uint64_t kDescendantResumeOverlapSecs = 900;

// 60 s; 1 s when VESK_TEST is exactly "1" (read at each call).
MonoDuration descendant_rotation_delay();

// The compact JSON of each filter of the group, joined with a line feed.
std::string filter_group_fingerprint(const std::vector<platform::nostr::Filter>& group);
// The fingerprint of every REQ group the filters form at `max_filters`.
std::vector<std::string> rotation_fingerprint(const std::vector<platform::nostr::Filter>& filters,
                                              std::size_t max_filters);

struct DescendantFilterCursor {
  std::optional<platform::nostr::Timestamp> last_until;
  std::vector<platform::nostr::Filter> filters;
};

struct DescendantRequest {
  std::vector<platform::nostr::Filter> filters;
  std::size_t cursor_index = 0;
  platform::nostr::Timestamp until = 0;
};

struct DescendantSyncRotation {
  struct InFlight {
    std::uint64_t batch_id = 0;
    std::size_t cursor_index = 0;
    platform::nostr::Timestamp until = 0;
  };
  std::optional<InFlight> in_flight;
  std::vector<std::string> fingerprints;
  std::vector<DescendantFilterCursor> cursors;
  std::optional<MonoTime> next_due;
  std::size_t cursor = 0;

  // The next group's request, or nothing while one is in flight, without
  // cursors, or before next_due.
  std::optional<DescendantRequest> next_request(platform::nostr::Timestamp until, MonoTime now) const;
  // True when the batch is the one in flight; then it is no longer.
  bool mark_completed(std::uint64_t batch_id, bool success, MonoTime now);
  // New groups from `filters`; a group whose fingerprint an old cursor had
  // keeps that cursor's last until. Forgets what was in flight.
  void refresh(const std::vector<platform::nostr::Filter>& filters, std::size_t max_filters);
};

}  // namespace vesk::sync
