#pragma once
// Live coverage beyond what a relay's core extension manages: the auxiliary
// live tier of thread descendants a relay carries, which a core extension
// must leave alone, and how an extension failure for want of slots or bytes
// is told from the others.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nostr/filter.hpp"

namespace vesk::sync {

// The auxiliary live tier of one relay's thread descendants.
struct DescendantLiveCoverage {
  // What historic requests still cover for the relay.
  std::vector<platform::nostr::Filter> fallback_filters;
  // The ids of the auxiliary live REQs.
  std::vector<std::string> subscriptions;
  // The JSON texts of the live filters.
  std::set<std::string> keys;
};

// A failed extension whose text starts with one of these ran out of the
// relay's slots or learned bytes: a full consolidation may still fit.
inline constexpr std::string_view kLiveExtensionNeedsPrefix = "Minimum-churn live extension needs";
inline constexpr std::string_view kLiveExtensionExceedsPrefix = "Minimum-churn live extension exceeds";

bool is_live_capacity_failure(std::string_view error);

}  // namespace vesk::sync
