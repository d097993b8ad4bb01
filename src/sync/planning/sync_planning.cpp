// What each listed relay still lacks, and how it gets it: a relay marked
// dirty is recomputed against what it has confirmed or has pending, the new
// items become live coverage (extended at the least churn) and a bounded
// historic batch, and a relay whose live budget is full has its whole live
// coverage rebuilt from what it confirmed. All of it runs under the manager
// mutex; network waits go through the bounded-wait helper.
#include <fmt/format.h>

#include <chrono>

#include "platform/base/log.hpp"
#include "platform/nostr/builder.hpp"
#include "src/outbound/relay_key.hpp"
#include "src/sync/manager/bounded_step.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "src/sync/planning/req_grouping.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pn = platform::nostr;
using platform::Result;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";
// A consolidation's live set asks for what came in the last quarter hour
// again, so nothing signed around the rebuild falls between old and new.
constexpr std::uint64_t kConsolidationLookbackSecs = 900;

// Takes both parameters by value, so the coroutine frame owns the connection handle and the groups
// for as long as the replacement is suspended, whatever happens to the closure that started it.
asio::awaitable<Result<std::vector<std::string>>> replace_on(RelayConnection connection,
                                                             std::vector<RelayConnection::Filters> groups) {
  co_return co_await connection.replace_live_filter_groups(std::move(groups));
}

}  // namespace

// Turns a dirty signal for one relay into sync work: the name is canonicalised, the relay's wanted
// items are derived, compute_actions reduces them to what is still missing, and each resulting
// action goes through handle_new_sync_filters in turn. An invalid name or a relay without targets
// ends it with a log line only.
asio::awaitable<void> SyncManager::recompute_new_sync_filters_for_relay(std::string relay) {
  auto canonical = canonical_relay_key(relay);
  if (!canonical) {
    VESK_LOG_WARN(kTarget, "Ignoring invalid dirty relay signal", lg::field("relay", redact_url_userinfo(relay)),
                  lg::field("error", canonical.error().display()));
    co_return;
  }
  const std::string key = std::move(*canonical);

  // Only this relay's needs: a full derivation on every dirty relay grows
  // with everything the server holds, under the manager's lock.
  std::optional<PendingItems> wanted;
  // Fills `wanted` as an out parameter; it stays empty when the relay is no sync target, which is
  // a different outcome from a target that lacks nothing (empty `actions` below).
  co_await relay_target_items(key, wanted);
  if (!wanted) {
    VESK_LOG_DEBUG(kTarget, "No sync targets found for relay", lg::field("relay", key));
    co_return;
  }
  // compute_actions works on a map of relays, so the single relay is wrapped in a map of one.
  RelayTargets one;
  one.emplace(key, std::move(*wanted));

  // Declared outside the block so that both read guards are gone before the actions are handled:
  // handle_new_sync_filters takes the relay_states lock again and then waits on the network.
  std::vector<AddFilters> actions;
  {
    // Lock order: pending batches, then relay states.
    auto batches = co_await pending_batches->lock.read();
    auto states = co_await relay_states->lock.read();
    actions = compute_actions(one, pending_batches->value, relay_states->value);
  }
  if (actions.empty()) {
    VESK_LOG_DEBUG(kTarget, "No new items to sync for relay", lg::field("relay", key));
    co_return;
  }
  for (auto& action : actions) {
    VESK_LOG_INFO(kTarget, "Processing AddFilters for new items", lg::field("relay", key),
                  lg::field("new_full_repos", action.items.full_repos.size()),
                  lg::field("new_state_only_repos", action.items.state_only_repos.size()),
                  lg::field("new_root_events", action.items.root_events.size()),
                  lg::field("filters", action.filters.size()));
    co_await handle_new_sync_filters(std::move(action));
  }
}

// Applies one batch of additions to a relay. The gates run first (valid name, not this server, not
// refused by policy, registered, connected, not paused), and each of them drops the request
// instead of queueing it. What passes gets live coverage first and then history, so events
// arriving during the historic sync are already subscribed to where the live step succeeded.
asio::awaitable<void> SyncManager::handle_new_sync_filters(AddFilters add) {
  auto canonical = canonical_relay_key(add.relay_url);
  if (!canonical) {
    VESK_LOG_WARN(kTarget, "Rejecting invalid sync relay target", lg::field("relay", redact_url_userinfo(add.relay_url)),
                  lg::field("error", canonical.error().display()));
    co_return;
  }
  // The action can also come straight from the upkeep hook with a name nobody has canonicalised,
  // and every map lookup below relies on the canonical form.
  add.relay_url = std::move(*canonical);
  const std::string relay = add.relay_url;

  if (is_own_sync_target(relay, service_domain)) {
    VESK_LOG_DEBUG(kTarget, "Skipping sync action targeting this relay", lg::field("relay", relay),
                   lg::field("service_domain", service_domain));
    co_return;
  }
  if (rejected_outbound_targets.contains(relay)) {
    VESK_LOG_DEBUG(kTarget, "Skipping relay target rejected by outbound policy", lg::field("relay", relay));
    co_return;
  }
  // Placed after the two refusals above, so a relay that is turned away keeps its discovery mark.
  if (nip65_discovery_connections.erase(relay) > 0)
    VESK_LOG_INFO(kTarget, "Promoting NIP-65 discovery connection to repository sync", lg::field("relay", relay));

  // The status is copied out and the guard released at the end of the block, because the paths
  // below wait on registration and network work. An empty optional means the relay isn't
  // registered at all.
  std::optional<RelaySyncStatus> status;
  {
    auto guard = co_await relay_states->lock.read();
    if (auto it = relay_states->value.find(relay); it != relay_states->value.end()) status = it->second.status;
  }
  // A reference into `add`: it must not be read after add.items is moved into historic_sync
  // further down.
  const PendingItems& items = add.items;
  if (!status) {
    VESK_LOG_INFO(kTarget, "Registering and connecting to new relay", lg::field("relay", relay),
                  lg::field("full_repos", items.full_repos.size()),
                  lg::field("state_only_repos", items.state_only_repos.size()));
    // The relay's fresh start recomputes what it lacks; this request goes.
    std::string address = relay;
    const bool registered = co_await register_relay(std::move(address), false, false);
    if (registered) {
      std::string target = relay;
      co_await schedule_connect_relay(std::move(target));
    }
    co_return;
  }
  // Only these three states go on to send filters. For any other state the action ends here and
  // nothing is stored for later in this method.
  switch (*status) {
    case RelaySyncStatus::Syncing:
    case RelaySyncStatus::Connected:
    case RelaySyncStatus::ConnectedHistoricSyncFailures:
      break;
    default:
      VESK_LOG_DEBUG(kTarget, "Relay not connected, action will be processed on connection", lg::field("relay", relay),
                     lg::field("status", relay_status_name(*status)));
      co_return;
  }
  // The tracker is optional; without one, no relay counts as paused.
  if (health_tracker && health_tracker->is_subscription_paused(relay)) {
    VESK_LOG_DEBUG(kTarget, "Skipping AddFilters for rate-limited relay, will recompute after cooldown",
                   lg::field("relay", relay), lg::field("full_repos", items.full_repos.size()),
                   lg::field("state_only_repos", items.state_only_repos.size()),
                   lg::field("root_events", items.root_events.size()));
    co_return;
  }

  VESK_LOG_INFO(kTarget, "handle_add_filters: calling sync_live and historic_sync", lg::field("relay", relay),
                lg::field("filter_count", add.filters.size()), lg::field("full_repo_count", items.full_repos.size()),
                lg::field("state_only_repo_count", items.state_only_repos.size()),
                lg::field("root_event_count", items.root_events.size()));

  // Built from the added items alone, so existing live coverage is extended and not rebuilt.
  // add.filters stays untouched for the historic request.
  auto live_filters = build_essential_live_filters(items.full_repos, items.state_only_repos, items.root_events,
                                                   std::nullopt);
  std::string live_relay = relay;
  auto live = co_await sync_live(std::move(live_relay), std::move(live_filters));
  // A failed extension isn't fatal: history below still fetches the new items, so only their live
  // updates are affected.
  if (!live) {
    const std::string error = live.error().display();
    VESK_LOG_WARN(kTarget, "Live coverage could not be extended; continuing bounded historic sync",
                  lg::field("relay", relay), lg::field("error", error));
    // The failure is classified by its display text, so rewording that error can change which
    // branch is taken here.
    if (is_live_capacity_failure(error)) {
      // A rebuild now would run into batches still in progress, so the pending state is handed to
      // the request: when it answers true the consolidation runs at once, otherwise it is left for
      // later.
      const bool pending = co_await has_pending_batches(relay);
      if (deferred_consolidations.request(relay, pending)) {
        std::string target = relay;
        co_await consolidate(std::move(target));
      } else {
        VESK_LOG_INFO(kTarget,
                      "Minimum-churn extension reached capacity; full consolidation deferred until pending batches "
                      "drain",
                      lg::field("relay", relay));
      }
    }
  }

  std::string history_relay = relay;
  auto batch = co_await historic_sync(std::move(history_relay), std::move(add.filters), std::move(add.items),
                                      std::nullopt);
  // A relay in Syncing leaves it only when a batch ends or the completion
  // check runs: with no batch registered and none pending, start the check.
  if (!batch) {
    const bool pending = co_await has_pending_batches(relay);
    if (!pending) {
      std::string target = relay;
      co_await start_completion_check(std::move(target));
    }
  }
}

// Rebuilds a relay's whole live coverage. The order matters: descendant coverage is retired first,
// the complete set is then built and checked against the connection's budget, the old groups are
// replaced, and only after a successful replacement is history requested from `since`. Each early
// return before the replacement leaves the core live groups as they were.
asio::awaitable<void> SyncManager::consolidate(std::string relay) {
  VESK_LOG_INFO(kTarget, "Starting consolidation", lg::field("relay", relay));
  std::string closing = relay;
  const bool closed = co_await close_descendant_live_coverage(std::move(closing), "core consolidation");
  if (!closed) co_return;

  const std::uint64_t now = pn::now();
  // The subtraction is unsigned and would wrap for a small clock value, hence the clamp: 1000
  // gives 100, while 900 or less gives 0.
  const std::uint64_t since = now > kConsolidationLookbackSecs ? now - kConsolidationLookbackSecs : 0;
  std::vector<pn::Filter> filters;
  co_await complete_live_filters(relay, Since{since}, filters);

  // Looked up only after the waits above, since an iterator taken earlier could have been
  // invalidated by a change to the map.
  auto found = connections.find(relay);
  if (found == connections.end()) {
    VESK_LOG_DEBUG(kTarget, "No connection found, skipping consolidation", lg::field("relay", relay));
    co_return;
  }
  // A handle of its own: the map may change while the replacement waits.
  const RelayConnection connection = found->second;

  // Counted at the default maximum per REQ, not at this connection's own maximum, which applies
  // only to the groups that are really sent.
  const std::size_t complete_groups = grouped_subscription_count(filters);
  if (!connection.complete_live_set_fits(complete_groups)) {
    VESK_LOG_WARN(kTarget,
                  "Complete live coverage exceeds the connection budget; keeping existing coverage and deferring "
                  "replacement",
                  lg::field("relay", relay), lg::field("complete_group_count", complete_groups));
    co_return;
  }
  // Passing `filters` as an lvalue selects the copying overload. The originals are needed again in
  // the overflow branch, and the live copies ask for new events only (limit 0), which would be
  // useless for history.
  auto groups = live_filter_groups(filters, connection.max_filters_per_req());
  // The whole set is replaced, so nothing counts as already in use.
  auto fitting = groups_within_subscription_byte_limit(std::move(groups), connection.remote_subscription_byte_limit(), 0);
  const std::size_t overflow = fitting.left_out;

  // The closure owns the handle and the groups, so the work doesn't depend on this frame's locals.
  // It moves the groups out when called and is therefore good for one call only.
  std::function<asio::awaitable<Result<std::vector<std::string>>>()> work =
      [connection, kept = std::move(fitting.kept)]() mutable { return replace_on(connection, std::move(kept)); };
  std::optional<Result<std::vector<std::string>>> replaced;
  const bool finished = co_await run_bounded_value("live replacement", relay, std::move(work), replaced);
  // `finished` has to be tested first: after a timeout `replaced` may hold no value, and
  // dereferencing it would be undefined. The error field in the log follows the same rule.
  if (!finished || !*replaced) {
    VESK_LOG_WARN(kTarget, "Complete live coverage could not be replaced; historic work deferred",
                  lg::field("relay", relay),
                  lg::field("error", finished ? replaced->error().display() : std::string("timed out")));
    co_return;
  }

  // With groups left out, live coverage is partial, so the full filter set is also fetched as
  // history from `since` and a later catch-up is scheduled. With everything covered, generic
  // history over the same window is enough.
  if (overflow > 0) {
    // insert_or_assign restarts the interval when an entry already exists; emplace would keep the
    // earlier deadline.
    byte_limited_catchup.insert_or_assign(relay, std::chrono::steady_clock::now() + byte_limited_catchup_interval());
    PendingItems items;
    co_await desired_items_for_relay(relay, items);
    std::string target = relay;
    auto batch = co_await historic_sync(std::move(target), std::move(filters), std::move(items), since);
    (void)batch;
  } else {
    // The complete set fits, so a catch-up left from an earlier, cut rebuild is no longer due.
    byte_limited_catchup.erase(relay);
    std::string target = relay;
    co_await sync_generic_history(std::move(target), since);
  }
  VESK_LOG_INFO(kTarget, "Consolidation complete - filter count reset", lg::field("relay", relay),
                lg::field("since", since), lg::field("overflow_groups", overflow));
}

// Returns false only when the CLOSE failed; no record, or no connection to close on, counts as
// success. The record is extracted before the wait, so no map iterator is held across it. `reason`
// is a view, so its text must outlive the coroutine.
asio::awaitable<bool> SyncManager::close_descendant_live_coverage(std::string relay, std::string_view reason) {
  auto node = descendant_live_coverage.extract(relay);
  if (node.empty()) co_return true;
  const std::size_t count = node.mapped().subscriptions.size();
  auto found = connections.find(relay);
  if (found != connections.end()) {
    // close_live_subscriptions bounds each CLOSE itself.
    const RelayConnection connection = found->second;
    // A copy, because the record keeps its ids in case it has to go back into the map after a
    // failure.
    std::vector<std::string> ids = node.mapped().subscriptions;
    auto closed = co_await connection.close_live_subscriptions(std::move(ids));
    if (!closed) {
      VESK_LOG_WARN(kTarget, "Could not retire auxiliary descendant live coverage", lg::field("relay", relay),
                    lg::field("error", closed.error().display()), lg::field("reason", reason));
      // Kept, so a later attempt can close it. The session may have put a
      // new record in meanwhile; that one is newer and stays.
      descendant_live_coverage.insert(std::move(node));
      co_return false;
    }
  }
  VESK_LOG_INFO(kTarget, "Retired auxiliary descendant live coverage", lg::field("relay", relay),
                lg::field("subscription_count", count), lg::field("reason", reason));
  co_return true;
}

// Connects the planning methods to the manager's hooks. The lambdas capture nothing and take their
// strings by value, so each coroutine frame holds what it needs; only the manager is a reference
// and must outlive the running coroutines.
void install_sync_planning(SyncManager& manager) {
  manager.handlers.add_filters = [](SyncManager& m, std::string relay) -> asio::awaitable<void> {
    co_await m.recompute_new_sync_filters_for_relay(std::move(relay));
  };
  manager.steps.recompute = [](SyncManager& m, std::string relay) -> asio::awaitable<void> {
    co_await m.recompute_new_sync_filters_for_relay(std::move(relay));
  };
  manager.steps.consolidate = [](SyncManager& m, std::string relay) -> asio::awaitable<void> {
    co_await m.consolidate(std::move(relay));
  };
  // Enters at the second stage with a ready action, so nothing is compared with confirmed or
  // pending items on this path.
  manager.upkeep.apply_sync_filters = [](SyncManager& m, AddFilters add) -> asio::awaitable<void> {
    co_await m.handle_new_sync_filters(std::move(add));
  };
  manager.upkeep.close_descendant_live_coverage = [](SyncManager& m, std::string relay,
                                                     std::string_view reason) -> asio::awaitable<bool> {
    co_return co_await m.close_descendant_live_coverage(std::move(relay), reason);
  };
}

}  // namespace vesk::sync
