// A connected relay's core live coverage as the sync manager grows it: new
// filters join through the connection's minimum-churn extension within the
// relay's byte limit (what does not fit is left to a paced catch-up), the
// complete live set is rebuilt from what the relay confirmed, and a full
// consolidation that must wait for the relay's batches is remembered and
// run once they drain. All of it runs under the manager mutex.
#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "src/sync/planning/live_coverage.hpp"
#include "src/sync/planning/req_grouping.hpp"
#include "src/sync/manager/sync_manager.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pn = platform::nostr;
using platform::fail;
using platform::Result;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";

void skipped(std::string_view step, const std::string& relay) {
  VESK_LOG_DEBUG(kTarget, "Sync step not available; skipped", lg::field("step", step), lg::field("relay", relay));
}

// Fresh start: the announcement filter live, and only once that worked the
// announcement history.
asio::awaitable<void> start_announcement_sync(SyncManager& m, std::string relay) {
  std::vector<pn::Filter> filters;
  filters.push_back(build_announcement_filter(std::nullopt));
  auto live = co_await m.sync_live(relay, std::move(filters));
  if (!live) co_return;
  if (!m.steps.sync_generic_history) {
    skipped("sync_generic_history", relay);
    co_return;
  }
  std::optional<std::uint64_t> since;
  co_await m.steps.sync_generic_history(m, std::move(relay), since);
}

// Quick reconnect: the complete live set again. Live filters carry limit 0
// and so ask only for what comes next; what came during the absence is the
// catch-up history's, and no lower bound is set here. False only when the
// set did not fit the relay's slots or bytes.
asio::awaitable<bool> resume_live_coverage(SyncManager& m, std::string relay, std::uint64_t disconnect_secs) {
  (void)disconnect_secs;
  std::vector<pn::Filter> filters;
  co_await m.complete_live_filters(relay, std::nullopt, filters);
  auto live = co_await m.sync_live(relay, std::move(filters));
  if (!live && is_live_capacity_failure(live.error().display())) co_return false;
  co_return true;
}

}  // namespace

bool is_live_capacity_failure(std::string_view error) {
  return error.starts_with(kLiveExtensionNeedsPrefix) || error.starts_with(kLiveExtensionExceedsPrefix);
}

asio::awaitable<Result<std::vector<std::string>>> SyncManager::sync_live(std::string relay,
                                                                         std::vector<pn::Filter> filters) {
  std::vector<std::string> none;
  if (filters.empty()) co_return none;
  auto found = connections.find(relay);
  if (found == connections.end()) {
    VESK_LOG_DEBUG(kTarget, "No connection found for live sync", lg::field("relay", relay));
    co_return fail(fmt::format("No connection found for live sync on {}", relay));
  }
  // A handle of its own: the map may change while the extension waits.
  const RelayConnection connection = found->second;

  auto groups = live_filter_groups(std::move(filters), connection.max_filters_per_req());
  const auto limit = connection.remote_subscription_byte_limit();
  auto fitting = groups_within_subscription_byte_limit(std::move(groups), limit, connection.live_subscription_bytes());
  if (fitting.left_out > 0) {
    byte_limited_catchup.insert_or_assign(relay, std::chrono::steady_clock::now() + byte_limited_catchup_interval());
    VESK_LOG_WARN(kTarget, "Persistent coverage bounded by remote subscription-state limit; overflow will use paced catch-up",
                  lg::field("relay", relay), lg::field("remote_limit", limit.value_or(0)),
                  lg::field("overflow_groups", fitting.left_out));
  }
  if (fitting.kept.empty()) co_return none;

  std::vector<std::string> auxiliary;
  if (auto coverage = descendant_live_coverage.find(relay); coverage != descendant_live_coverage.end())
    auxiliary = coverage->second.subscriptions;
  auto extended = co_await connection.extend_live_filter_groups_minimally(std::move(fitting.kept), std::move(auxiliary));
  if (!extended) {
    VESK_LOG_ERROR(kTarget, "Failed to create complete live subscription set", lg::field("relay", relay),
                   lg::field("error", extended.error().display()));
    co_return fail(std::move(extended).error());
  }
  co_return std::move(*extended);
}

asio::awaitable<void> SyncManager::complete_live_filters(std::string relay, Since since,
                                                         std::vector<pn::Filter>& out) {
  out.clear();
  // The announcement filter never has a lower bound: every announcement is
  // wanted, whenever it was signed.
  out.push_back(build_announcement_filter(std::nullopt));
  auto guard = co_await relay_states->lock.read();
  auto it = relay_states->value.find(relay);
  if (it == relay_states->value.end()) co_return;
  const RelayState& state = it->second;
  auto essential = build_essential_live_filters(state.full_repos, state.state_only_repos, state.root_events, since);
  out.insert(out.end(), std::make_move_iterator(essential.begin()), std::make_move_iterator(essential.end()));
}

asio::awaitable<void> SyncManager::process_deferred_consolidation(std::string relay) {
  const bool pending = co_await has_pending_batches(relay);
  if (!deferred_consolidations.take_ready(relay, pending)) co_return;
  VESK_LOG_INFO(kTarget, "Pending batches drained; running deferred consolidation", lg::field("relay", relay));
  if (steps.consolidate) {
    std::string target = relay;
    co_await steps.consolidate(*this, std::move(target));
  } else {
    skipped("consolidate", relay);
  }
  // Items that became wanted meanwhile get their own extension and history.
  if (steps.recompute) {
    std::string target = relay;
    co_await steps.recompute(*this, std::move(target));
  } else {
    skipped("recompute", relay);
  }
}

void SyncManager::cancel_deferred_consolidation(const std::string& relay, std::string_view reason) {
  paused_coverage_probes.erase(relay);
  if (deferred_consolidations.cancel(relay))
    VESK_LOG_DEBUG(kTarget, "Cancelled deferred consolidation", lg::field("relay", relay),
                   lg::field("reason", reason));
}

void install_live_coverage(SyncManager& manager) {
  manager.steps.start_announcement_sync = start_announcement_sync;
  manager.steps.resume_live_coverage = resume_live_coverage;
  manager.steps.cancel_deferred_consolidation = [](SyncManager& m, const std::string& relay, std::string_view reason) {
    m.cancel_deferred_consolidation(relay, reason);
  };
  manager.upkeep.byte_limited_catchup = [](SyncManager& m) { return &m.byte_limited_catchup; };
  manager.upkeep.complete_live_filters = [](SyncManager& m, std::string relay, std::uint64_t since,
                                            std::vector<pn::Filter>& out) -> asio::awaitable<void> {
    co_await m.complete_live_filters(std::move(relay), Since{since}, out);
  };
  manager.upkeep.deferred_consolidations = [](const SyncManager& m) { return m.deferred_consolidations.size(); };
  // A session's descendant live coverage ends with it.
  manager.steps.forget_session_coverage = [](SyncManager& m, const std::string& relay) {
    m.descendant_live_coverage.erase(relay);
  };
}

}  // namespace vesk::sync
