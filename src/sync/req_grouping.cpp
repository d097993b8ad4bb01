/*
 * Splits filters into groups that each become one REQ, and trims a list of groups to what a
 * relay's subscription byte limit still allows. The functions keep no state, so the caller passes
 * in the bytes already used.
 */
#include "src/sync/req_grouping.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/message.hpp"

namespace vesk::sync {

namespace pn = platform::nostr;

FilterGroups group_filters_for_req(const std::vector<pn::Filter>& filters) {
  return group_filters_for_req_with_max(filters, kDefaultMaxFiltersPerReq);
}

// A limit of 0 asks the relay for no stored events, so these groups deliver only new ones.
FilterGroups live_filter_groups(const std::vector<pn::Filter>& filters, std::size_t max_filters) {
  auto groups = group_filters_for_req_with_max(filters, max_filters);
  for (auto& group : groups) {
    for (auto& f : group) f.limit = 0;
  }
  return groups;
}

std::size_t grouped_subscription_count(const std::vector<pn::Filter>& filters) {
  return group_filters_for_req_with_max(filters, kDefaultMaxFiltersPerReq).size();
}

ByteLimitedGroups groups_within_subscription_byte_limit(FilterGroups groups, std::optional<std::uint64_t> limit,
                                                        std::uint64_t used) {
  ByteLimitedGroups out;
  if (!limit) {
    out.kept = std::move(groups);
    return out;
  }
  // Stops at 0 instead of wrapping when the limit is below the headroom; every group is then left
  // out.
  const std::uint64_t budget = *limit > kSubscriptionByteHeadroom ? *limit - kSubscriptionByteHeadroom : 0;
  for (auto& group : groups) {
    // The id's value never matters, only its length.
    const std::uint64_t size = pn::client_req(pn::random_hex32(), group).size();
    const bool overflows = used > std::numeric_limits<std::uint64_t>::max() - size;
    // An oversized group is skipped, not the end of the loop. With a budget of 1000 and 900 used,
    // sizes 150 and 80 leave out the first and keep the second, for 980. The overflow test comes
    // first because a wrapped sum could look small enough.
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
  if (test != nullptr && std::strcmp(test, "1") == 0) return std::chrono::seconds(2);
  return std::chrono::seconds(300);
}

}  // namespace vesk::sync
