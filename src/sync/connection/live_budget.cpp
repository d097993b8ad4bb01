// The budget a relay puts on the subscriptions of one connection beyond
// their number: the size of its subscription state, learned from CLOSED
// texts, and the filters one REQ may carry; the checks the sync manager asks
// before it opens live groups; and the planner that extends a live set with
// new filters at the least churn.
#include <algorithm>
#include <limits>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/message.hpp"
#include "src/sync/connection/relay_connection.hpp"
#include "src/sync/planning/filters.hpp"
#include "src/sync/support/message_classifiers.hpp"

namespace vesk::sync {

namespace pn = platform::nostr;

std::uint64_t req_size(const std::vector<pn::Filter>& filters) {
  // Measured on the text a REQ carries; the id's value never matters, only
  // its length.
  return pn::client_req(pn::random_hex32(), filters).size();
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Under the live-map lock.
std::uint64_t live_bytes_locked(const std::map<std::string, HeldLiveSubscription>& live) {
  std::uint64_t total = 0;
  for (const auto& [id, held] : live) total = saturating_add(total, req_size(held.filters));
  return total;
}

}  // namespace

std::optional<std::uint64_t> RelayConnection::record_subscription_byte_limit(std::string_view closed_text) const {
  auto limit = subscription_state_byte_limit(closed_text);
  if (limit) s_->subscription_byte_limit.store(*limit);
  return limit;
}

std::optional<std::uint64_t> RelayConnection::remote_subscription_byte_limit() const {
  const std::uint64_t limit = s_->subscription_byte_limit.load();
  if (limit == 0) return std::nullopt;
  return limit;
}

void RelayConnection::record_subscription_rate_limit(std::string_view closed_text) const {
  // A byte limit or a filter-count refusal is answered by regrouping, not
  // by pausing the relay.
  if (is_rate_limit_message(closed_text) && !is_filter_count_refusal(closed_text) &&
      !subscription_state_byte_limit(closed_text))
    health_tracker_->record_rate_limit(relay_url_);
  if (is_query_rate_limit_message(closed_text)) record_query_rate_limit();
}

std::uint64_t RelayConnection::live_subscription_bytes() const {
  std::lock_guard lk(s_->live_mu);
  return live_bytes_locked(s_->live_permits);
}

bool RelayConnection::can_admit_live_slots(std::size_t new_groups) const {
  std::size_t live = 0;
  {
    std::lock_guard lk(s_->live_mu);
    live = s_->live_permits.size();
  }
  const std::size_t needed = new_groups > std::numeric_limits<std::size_t>::max() - live
                                 ? std::numeric_limits<std::size_t>::max()
                                 : live + new_groups;
  return needed <= usable_slots();
}

bool RelayConnection::complete_live_set_fits(std::size_t groups) const { return groups <= usable_slots(); }

bool RelayConnection::historic_capacity_consumed_by_live() const {
  std::size_t live = 0;
  {
    std::lock_guard lk(s_->live_mu);
    live = s_->live_permits.size();
  }
  return live >= usable_slots();
}

bool RelayConnection::can_admit_auxiliary_live_groups(const std::vector<Filters>& groups) const {
  // Count and bytes describe one live set: both under one hold of the lock.
  std::lock_guard lk(s_->live_mu);
  const std::uint64_t live = s_->live_permits.size();
  const std::uint64_t needed = saturating_add(saturating_add(live, groups.size()), 1);
  if (needed > usable_slots()) return false;
  const std::uint64_t limit = s_->subscription_byte_limit.load();
  if (limit == 0) return true;
  std::uint64_t total = live_bytes_locked(s_->live_permits);
  for (const auto& g : groups) total = saturating_add(total, req_size(g));
  if (total > std::numeric_limits<std::uint64_t>::max() - SUBSCRIPTION_BYTE_HEADROOM) return false;
  return total + SUBSCRIPTION_BYTE_HEADROOM <= limit;
}

std::optional<std::uint32_t> RelayConnection::reduce_max_filters_per_req(std::size_t current) const {
  if (current < 2) return std::nullopt;
  const std::size_t half = current / 2;
  const auto halved = static_cast<std::uint32_t>(std::min<std::size_t>(half, std::numeric_limits<std::uint32_t>::max()));
  std::uint32_t cap = s_->filters_per_req_cap.load();
  // Concurrent reductions never raise the cap.
  while (!s_->filters_per_req_cap.compare_exchange_weak(cap, std::min(cap, halved))) {
  }
  if (halved < cap) return halved;
  return std::nullopt;
}

// ---- the tail planner

namespace {

// A filter with the text that identifies and orders it.
struct Keyed {
  std::string text;
  pn::Filter filter;
};

struct Candidate {
  std::string id;
  std::vector<Keyed> filters;
  std::vector<std::string> texts;  // in the group's order: the sort key
};

void sort_keyed(std::vector<Keyed>& v) {
  // std::string compares bytes as unsigned and puts a prefix first.
  std::stable_sort(v.begin(), v.end(), [](const Keyed& a, const Keyed& b) { return a.text < b.text; });
}

std::vector<std::vector<pn::Filter>> group_keyed(const std::vector<Keyed>& v, std::size_t cap) {
  std::vector<pn::Filter> filters;
  filters.reserve(v.size());
  for (const auto& k : v) filters.push_back(k.filter);
  return group_filters_for_req_with_max(std::move(filters), cap);
}

std::vector<Keyed> merged(const std::vector<Keyed>& pending, const Candidate& c) {
  std::vector<Keyed> out = pending;
  out.insert(out.end(), c.filters.begin(), c.filters.end());
  sort_keyed(out);
  return out;
}

}  // namespace

LiveTailReplacement plan_live_tail_extension(const std::vector<LiveGroup>& current_groups,
                                             const std::set<std::string>& excluded_ids,
                                             const std::vector<std::vector<pn::Filter>>& desired_groups,
                                             std::uint32_t max_filters) {
  std::set<std::string> covered;
  for (const auto& g : current_groups) {
    if (excluded_ids.contains(g.subscription_id)) continue;
    for (const auto& f : g.filters) covered.insert(f.to_json());
  }
  std::vector<Keyed> fresh;
  for (const auto& group : desired_groups) {
    for (const auto& f : group) {
      auto text = f.to_json();
      if (!covered.insert(text).second) continue;
      fresh.push_back(Keyed{std::move(text), f});
    }
  }
  if (fresh.empty()) return {};
  sort_keyed(fresh);
  const std::size_t cap = std::max<std::uint32_t>(max_filters, 1);

  std::vector<Candidate> candidates;
  for (const auto& g : current_groups) {
    if (excluded_ids.contains(g.subscription_id) || g.filters.size() >= cap) continue;
    Candidate c{g.subscription_id, {}, {}};
    for (const auto& f : g.filters) {
      c.filters.push_back(Keyed{f.to_json(), f});
      c.texts.push_back(c.filters.back().text);
    }
    candidates.push_back(std::move(c));
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.texts != b.texts) return a.texts < b.texts;
    return a.id < b.id;
  });
  const auto retire = [](const Candidate& c) {
    LiveGroup g{c.id, {}};
    for (const auto& k : c.filters) g.filters.push_back(k.filter);
    return g;
  };

  // Everything repacked together, when that needs fewer subscriptions than
  // the candidates hold now.
  {
    std::vector<Keyed> all = fresh;
    for (const auto& c : candidates) all.insert(all.end(), c.filters.begin(), c.filters.end());
    sort_keyed(all);
    auto packing = group_keyed(all, cap);
    if (packing.size() < candidates.size()) {
      LiveTailReplacement out;
      for (const auto& c : candidates) out.retired_groups.push_back(retire(c));
      out.replacement_groups = std::move(packing);
      return out;
    }
  }

  // Otherwise retire one candidate at a time while that lowers the extra
  // slots the plan needs.
  LiveTailReplacement out;
  std::vector<Keyed> pending = fresh;
  out.replacement_groups = group_keyed(pending, cap);
  auto bar = static_cast<std::int64_t>(out.replacement_groups.size());
  while (!candidates.empty()) {
    std::optional<std::size_t> best;
    std::int64_t best_net = 0;
    std::vector<Keyed> best_merged;
    std::vector<std::vector<pn::Filter>> best_groups;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      auto m = merged(pending, candidates[i]);
      auto groups = group_keyed(m, cap);
      const auto net =
          static_cast<std::int64_t>(groups.size()) - static_cast<std::int64_t>(out.retired_groups.size() + 1);
      if (net >= bar || (best && net >= best_net)) continue;
      best = i;
      best_net = net;
      best_merged = std::move(m);
      best_groups = std::move(groups);
    }
    if (!best) break;
    out.retired_groups.push_back(retire(candidates[*best]));
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(*best));
    pending = std::move(best_merged);
    out.replacement_groups = std::move(best_groups);
    bar = best_net;
    if (bar <= 0) break;
  }
  return out;
}

}  // namespace vesk::sync
