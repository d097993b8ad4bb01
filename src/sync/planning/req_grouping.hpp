#pragma once

// REQ grouping within a relay's filter-count and byte limits: the pure
// helpers every sync path uses before it sends a REQ.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/nostr/filter.hpp"
#include "src/sync/planning/filters.hpp"

namespace vesk::sync {

using FilterGroups = std::vector<std::vector<platform::nostr::Filter>>;

// Filters per REQ where no connection's own maximum applies.
inline constexpr std::size_t kDefaultMaxFiltersPerReq = 10;
// Kept free below a learned subscription-state limit: one more full REQ
// group plus room for its envelope.
inline constexpr std::uint64_t kSubscriptionByteHeadroom = 98'560;

// group_filters_for_req_with_max with the default maximum of 10.
FilterGroups group_filters_for_req(const std::vector<platform::nostr::Filter>& filters);
FilterGroups group_filters_for_req(std::vector<platform::nostr::Filter>&& filters);

// Live groups: grouped by the sizes of the filters as given, then every
// filter asks for new events only (limit 0).
FilterGroups live_filter_groups(const std::vector<platform::nostr::Filter>& filters, std::size_t max_filters);
FilterGroups live_filter_groups(std::vector<platform::nostr::Filter>&& filters, std::size_t max_filters);

// How many REQs the filters take at the default maximum, whatever a
// connection's current maximum is.
std::size_t grouped_subscription_count(const std::vector<platform::nostr::Filter>& filters);

struct ByteLimitedGroups {
  FilterGroups kept;
  std::size_t left_out = 0;
};

// The groups, in order, that still fit below `limit` minus the headroom on
// top of `used` bytes of subscription state; a group that does not fit is
// skipped and a later smaller one may still be kept. No limit keeps all.
ByteLimitedGroups groups_within_subscription_byte_limit(FilterGroups groups, std::optional<std::uint64_t> limit,
                                                        std::uint64_t used);

// The pause before live coverage cut by a byte limit is caught up again;
// short in test mode (VESK_TEST exactly "1", read at each call).
std::chrono::seconds byte_limited_catchup_interval();

}  // namespace vesk::sync
