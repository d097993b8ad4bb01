/*
 * Prepares filters for sending as REQs: cuts them into groups and decides which groups fit a
 * relay's byte limit. The cutting is left to group_filters_for_req_with_max; the wrappers supply
 * the default filter count or set limit 0 on the result for live use. sync_live calls
 * live_filter_groups first and then the byte limiter, so sizes are measured on the filters with
 * their limit already set.
 */
#include "src/sync/planning/req_grouping.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/message.hpp"

namespace vesk::sync {

namespace pn = platform::nostr;

namespace {

FilterGroups live(FilterGroups groups) {
  for (auto& group : groups) {
    for (auto& f : group) f.limit = 0;
  }
  return groups;
}

}  // namespace

FilterGroups group_filters_for_req(const std::vector<pn::Filter>& filters) {
  return group_filters_for_req_with_max(filters, kDefaultMaxFiltersPerReq);
}

FilterGroups group_filters_for_req(std::vector<pn::Filter>&& filters) {
  return group_filters_for_req_with_max(std::move(filters), kDefaultMaxFiltersPerReq);
}

FilterGroups live_filter_groups(const std::vector<pn::Filter>& filters, std::size_t max_filters) {
  return live(group_filters_for_req_with_max(filters, max_filters));
}

FilterGroups live_filter_groups(std::vector<pn::Filter>&& filters, std::size_t max_filters) {
  return live(group_filters_for_req_with_max(std::move(filters), max_filters));
}

std::size_t grouped_subscription_count(const std::vector<pn::Filter>& filters) {
  return req_group_count(filters, kDefaultMaxFiltersPerReq);
}

ByteLimitedGroups groups_within_subscription_byte_limit(FilterGroups groups, std::optional<std::uint64_t> limit,
                                                        std::uint64_t used) {
  ByteLimitedGroups out;
  if (!limit) {
    out.kept = std::move(groups);
    return out;
  }
  // Stops at 0, where unsigned subtraction would wrap to a huge budget; with 0 every group is left
  // out.
  const std::uint64_t budget = *limit > kSubscriptionByteHeadroom ? *limit - kSubscriptionByteHeadroom : 0;
  // A REQ is its envelope with a fresh id (only the id's length matters)
  // plus a comma and the compact text of each filter.
  const std::uint64_t envelope = pn::client_req(pn::random_hex32(), {}).size();
  for (auto& group : groups) {
    std::uint64_t size = envelope;
    for (const auto& f : group) size += 1 + f.json_size();
    const bool overflows = used > std::numeric_limits<std::uint64_t>::max() - size;
    // A group that does not fit is passed over without ending the loop, so a smaller later one may
    // still go in. With budget 1000, 600 used and sizes 300, 200, 100, the first (900) and third
    // (1000) are kept.
    if (overflows || used + size > budget) {
      ++out.left_out;
      continue;
    }
    used += size;
    out.kept.push_back(std::move(group));
  }
  return out;
}

std::chrono::seconds byte_limited_catchup_interval() {
  const char* test = std::getenv("VESK_TEST");
  // Only the exact text 1 selects the short interval.
  if (test != nullptr && std::strcmp(test, "1") == 0) return std::chrono::seconds(2);
  return std::chrono::seconds(300);
}

}  // namespace vesk::sync
