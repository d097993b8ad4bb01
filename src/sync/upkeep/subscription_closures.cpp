// Subscription closures: what the sync manager does when a remote relay ends
// one of its subscriptions with a CLOSED, and when the local watchdog gives
// up on a historic request that never reached its end of stored events.
// The CLOSED text and what the subscription was (part of a pending batch,
// of the core live coverage, of the auxiliary descendant live tier) decide
// between a retry after authentication, a pause, a re-plan, a rebuild of
// live coverage and dropping a batch. A closure never disconnects the
// relay. Everything here runs under the manager mutex, so every network
// wait goes through the bounded step: a relay that stops answering costs
// one step limit, never the loop.
#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/base/log.hpp"
#include "platform/nostr/builder.hpp"
#include "src/outbound/relay_key.hpp"
#include "src/sync/history/historic_batches.hpp"
#include "src/sync/manager/bounded_step.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "src/sync/planning/req_grouping.hpp"
#include "src/sync/support/message_classifiers.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pn = platform::nostr;
using platform::Result;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";
// A policy refusal pauses the relay's new subscriptions for a day.
constexpr std::uint64_t kPolicyRetryHours = 24;
// A rebuilt live set also asks for what came shortly before the closure.
constexpr std::uint64_t kRestoreLookbackSecs = 900;
// The filters-per-REQ cap of a relay without a connection.
constexpr std::uint32_t kDefaultFiltersPerReq = 10;
constexpr std::string_view kFilterCountLabel = "filter_count";
constexpr std::string_view kRestorationReason = "core live restoration";
constexpr std::string_view kPolicyRefusedLine =
    "Relay policy refused subscription; preserving connection and deferring coverage probe";
constexpr std::string_view kStaleSessionLine = "Ignoring stale live CLOSED from retired session";

void skipped(std::string_view step, const std::string& relay) {
  VESK_LOG_DEBUG(kTarget, "Sync step not available; skipped", lg::field("step", step), lg::field("relay", relay));
}

std::string timed_out_text(const RelayConnection& connection) {
  const auto limit = connection.timings().manager_step_limit.value_or(manager_step_limit());
  return "timed out after " + std::to_string(limit.count()) + " ms";
}

// The relay's batch holding the subscription, taken out of the pending
// map under its write lock (an out-parameter: a batch owns heap memory).
asio::awaitable<void> take_batch(SyncManager& m, const std::string& relay, const std::string& subscription_id,
                                 std::optional<PendingBatch>& out) {
  auto guard = co_await m.pending_batches->lock.write();
  out = take_batch_containing_subscription(m.pending_batches->value, relay, subscription_id);
}

// Whether a batch of the relay holds the subscription, and how many
// filters its paging record has for it.
struct BatchLookup {
  bool held = false;
  std::optional<std::size_t> filter_count;
};

asio::awaitable<void> look_up_batch(SyncManager& m, const std::string& relay, const std::string& subscription_id,
                                    BatchLookup& out) {
  out = BatchLookup{};
  auto guard = co_await m.pending_batches->lock.read();
  auto found = m.pending_batches->value.find(relay);
  if (found == m.pending_batches->value.end()) co_return;
  for (const auto& batch : found->second) {
    if (!batch.subscriptions.contains(subscription_id)) continue;
    out.held = true;
    if (auto page = batch.pagination.find(subscription_id); page != batch.pagination.end())
      out.filter_count = page->second.filters().size();
    co_return;
  }
}

// Closes the live subscriptions of a descendant tier that is being dropped;
// the outcome does not matter (the tier is gone either way).
asio::awaitable<void> close_coverage_subscriptions(const RelayConnection& connection, std::vector<std::string> ids) {
  if (ids.empty()) co_return;
  const RelayConnection conn = connection;
  std::function<asio::awaitable<Result<void>>()> work = [conn, ids]() -> asio::awaitable<Result<void>> {
    std::vector<std::string> closing = ids;
    auto closed = co_await conn.close_live_subscriptions(std::move(closing));
    co_return closed;
  };
  std::optional<Result<void>> out;
  const bool done = co_await run_bounded_value<Result<void>>("descendant live CLOSE", conn.relay_url(), std::move(work),
                                                             out, conn.timings().manager_step_limit);
  (void)done;
}

// Takes the relay's descendant tier out of the manager and closes its live
// subscriptions on the connection, if there is one.
asio::awaitable<void> drop_descendant_coverage(SyncManager& m, const std::string& relay,
                                               std::optional<DescendantLiveCoverage>& removed) {
  removed.reset();
  auto it = m.descendant_live_coverage.find(relay);
  if (it == m.descendant_live_coverage.end()) co_return;
  removed.emplace(std::move(it->second));
  m.descendant_live_coverage.erase(it);
  auto found = m.connections.find(relay);
  if (found == m.connections.end()) co_return;
  const RelayConnection connection = found->second;
  std::vector<std::string> ids = removed->subscriptions;
  co_await close_coverage_subscriptions(connection, std::move(ids));
}

// A relay that refuses by policy: the batch of the subscription is dropped
// unconfirmed, new subscriptions pause for a day, the connection stays.
// `descendant_live` is absent for a filter the relay cannot take: that
// refusal leaves the descendant tier alone.
asio::awaitable<void> refuse_for_policy(SyncManager& m, const std::string& relay, const std::string& subscription_id,
                                        PolicyRefusalCategory category, const std::string& reason,
                                        std::optional<bool> descendant_live) {
  std::optional<PendingBatch> batch;
  co_await take_batch(m, relay, subscription_id, batch);
  if (batch) m.release_removed_descendant_batch(relay, *batch);
  if (descendant_live && *descendant_live) {
    std::optional<DescendantLiveCoverage> removed;
    co_await drop_descendant_coverage(m, relay, removed);
  }
  m.health_tracker->record_policy_refusal(relay);
  const std::string_view label = policy_refusal_category_label(category);
  if (m.metrics) {
    m.metrics->record_policy_refusal(relay, label);
    m.metrics->record_health_state(relay, m.health_tracker->get_state(relay));
  }
  if (descendant_live) {
    VESK_LOG_WARN(kTarget, kPolicyRefusedLine, lg::field("relay", relay), lg::field("sub_id", subscription_id),
                  lg::field("category", label), lg::field("reason", reason),
                  lg::field("retry_hours", kPolicyRetryHours), lg::field("pending_batch_removed", batch.has_value()),
                  lg::field("descendant_live", *descendant_live));
  } else {
    VESK_LOG_WARN(kTarget, kPolicyRefusedLine, lg::field("relay", relay), lg::field("sub_id", subscription_id),
                  lg::field("category", label), lg::field("reason", reason),
                  lg::field("retry_hours", kPolicyRetryHours), lg::field("pending_batch_removed", batch.has_value()));
  }
}

// Whether the connection's current session still owns the subscription.
// The session's event loop may already have let go of the permit (it does
// for a relay it cannot authenticate to), so a live subscription of the
// current generation, or one a pending batch still waits for, counts too.
asio::awaitable<bool> owns_subscription(SyncManager& m, const RelayConnection& connection, const std::string& relay,
                                        const std::string& subscription_id, std::optional<std::uint64_t> generation) {
  if (connection.holds_subscription_permit(subscription_id)) co_return true;
  if (generation && *generation == connection.current_subscription_generation()) co_return true;
  BatchLookup lookup;
  co_await look_up_batch(m, relay, subscription_id, lookup);
  co_return lookup.held;
}

// An auth-refused subscription given up: both permits go and the relay is
// told to CLOSE it; a failed CLOSE changes nothing else.
asio::awaitable<void> retire_auth_refused(const RelayConnection& connection, const std::string& relay,
                                          const std::string& subscription_id) {
  const RelayConnection conn = connection;
  std::function<asio::awaitable<Result<void>>()> work = [conn, subscription_id]() -> asio::awaitable<Result<void>> {
    std::string id = subscription_id;
    auto retired = co_await conn.retire_auth_refused_subscription(std::move(id));
    co_return retired;
  };
  std::optional<Result<void>> out;
  const bool done = co_await run_bounded_value<Result<void>>("auth-refused CLOSE", relay, std::move(work), out,
                                                             conn.timings().manager_step_limit);
  std::optional<std::string> error;
  if (!done) error = timed_out_text(conn);
  else if (out && !*out) error = out->error().display();
  if (error)
    VESK_LOG_DEBUG(kTarget, "Failed to retire subscription rejected after authentication", lg::field("relay", relay),
                   lg::field("sub_id", subscription_id), lg::field("error", *error));
}

asio::awaitable<void> consolidate_now(SyncManager& m, const std::string& relay) {
  if (!m.steps.consolidate) {
    skipped("consolidate", relay);
    co_return;
  }
  std::string target = relay;
  co_await m.steps.consolidate(m, std::move(target));
}

asio::awaitable<void> recompute_now(SyncManager& m, const std::string& relay) {
  if (!m.steps.recompute) {
    skipped("recompute", relay);
    co_return;
  }
  std::string target = relay;
  co_await m.steps.recompute(m, std::move(target));
}

}  // namespace

asio::awaitable<void> SyncManager::handle_subscription_closed(std::string relay, std::string subscription_id,
                                                              std::string message,
                                                              std::optional<std::uint64_t> generation,
                                                              std::optional<std::size_t> filter_count) {
  bool descendant_live = false;
  if (auto it = descendant_live_coverage.find(relay); it != descendant_live_coverage.end()) {
    const auto& ids = it->second.subscriptions;
    descendant_live = std::find(ids.begin(), ids.end(), subscription_id) != ids.end();
  }
  // Remote text: only its first bytes reach the log.
  const std::string reason = relay_text_for_log(message);

  // Authentication first: one NIP-42 retry per subscription, then a policy
  // refusal like any other.
  std::optional<PolicyRefusalCategory> refusal;
  if (is_auth_required_message(message)) {
    auto found = connections.find(relay);
    if (found == connections.end()) co_return;
    const RelayConnection connection = found->second;
    const bool owned = co_await owns_subscription(*this, connection, relay, subscription_id, generation);
    if (!owned) {
      VESK_LOG_DEBUG(kTarget, "Ignoring auth-required CLOSED for an unowned subscription", lg::field("relay", relay),
                     lg::field("sub_id", subscription_id));
      co_return;
    }
    if (connection.nip42_authenticator_enabled() && reserve_authentication_retry(auth_retries, relay, subscription_id)) {
      VESK_LOG_INFO(kTarget, "Relay requested authentication; retaining subscription for one NIP-42 retry",
                    lg::field("relay", relay), lg::field("sub_id", subscription_id));
      co_return;
    }
    co_await retire_auth_refused(connection, relay, subscription_id);
    refusal = PolicyRefusalCategory::AuthenticationRequired;
  } else {
    refusal = policy_refusal(message);
    // A filter the relay cannot take is looked at after the limits below.
    if (refusal == PolicyRefusalCategory::FilterIncompatible) refusal.reset();
  }
  if (refusal) {
    co_await refuse_for_policy(*this, relay, subscription_id, *refusal, reason, descendant_live);
    co_return;
  }

  // The descendant tier hands its threads back to the historic rotation.
  if (descendant_live) {
    std::optional<DescendantLiveCoverage> removed;
    co_await drop_descendant_coverage(*this, relay, removed);
    std::uint32_t cap = kDefaultFiltersPerReq;
    if (auto found = connections.find(relay); found != connections.end()) cap = found->second.max_filters_per_req();
    auto& rotation = descendant_rotations[relay];
    if (removed) rotation.refresh(removed->fallback_filters, cap);
    VESK_LOG_WARN(kTarget, "Descendant live subscription closed; using historic fallback", lg::field("relay", relay),
                  lg::field("sub_id", subscription_id), lg::field("reason", reason));
    co_return;
  }

  if (auto limit = subscription_state_byte_limit(message)) {
    VESK_LOG_WARN(kTarget, "Remote retained-subscription capacity exhausted; rebuilding bounded live coverage",
                  lg::field("relay", relay), lg::field("limit", *limit));
    byte_limited_catchup.insert_or_assign(relay, std::chrono::steady_clock::now());
    // A historic request is dropped; a live one leaves the batches alone.
    if (!generation) {
      std::optional<PendingBatch> batch;
      co_await take_batch(*this, relay, subscription_id, batch);
      if (batch) release_removed_descendant_batch(relay, *batch);
    }
    const bool pending = co_await has_pending_batches(relay);
    if (deferred_consolidations.request(relay, pending)) co_await consolidate_now(*this, relay);
    co_return;
  }

  const bool filter_count_refusal = is_filter_count_refusal(message);
  if (is_rate_limit_message(message) && !filter_count_refusal) {
    // The connection already started the cooldown; what is dropped here is
    // planned again once it is over.
    std::optional<PendingBatch> batch;
    co_await take_batch(*this, relay, subscription_id, batch);
    if (batch) {
      release_removed_descendant_batch(relay, *batch);
      VESK_LOG_WARN(kTarget, "Rate-limited subscription aborted its pending batch; retry deferred until cooldown",
                    lg::field("relay", relay), lg::field("sub_id", subscription_id),
                    lg::field("batch_id", batch->batch_id));
    } else if (generation) {
      VESK_LOG_INFO(kTarget, "Rate-limited live subscription restoration deferred until cooldown",
                    lg::field("relay", relay), lg::field("sub_id", subscription_id));
    }
    co_return;
  }

  if (filter_count_refusal) {
    BatchLookup lookup;
    co_await look_up_batch(*this, relay, subscription_id, lookup);
    if (!generation && !filter_count && !lookup.held) {
      VESK_LOG_DEBUG(kTarget, "Ignoring filter-count CLOSED for a retired subscription", lg::field("relay", relay),
                     lg::field("sub_id", subscription_id));
      co_return;
    }
    const std::optional<std::size_t> rejected = filter_count ? filter_count : lookup.filter_count;
    auto found = connections.find(relay);
    // One filter cannot be split: the text is read as another refusal.
    if (rejected && *rejected > 1 && found != connections.end()) {
      const RelayConnection connection = found->second;
      const auto lowered = connection.reduce_max_filters_per_req(*rejected);
      const std::uint32_t learned = lowered ? *lowered : connection.max_filters_per_req();
      if (metrics) metrics->record_policy_refusal(relay, kFilterCountLabel);
      VESK_LOG_WARN(kTarget, "Relay rejected filter count; regrouping complete live coverage", lg::field("relay", relay),
                    lg::field("rejected_filter_count", *rejected), lg::field("learned_filter_count", learned),
                    lg::field("reason", reason));
      std::optional<PendingBatch> batch;
      co_await take_batch(*this, relay, subscription_id, batch);
      if (batch) {
        release_removed_descendant_batch(relay, *batch);
        co_await recompute_now(*this, relay);
      } else if (generation) {
        std::string target = relay;
        co_await restore_live_coverage_after_closed(std::move(target), *generation);
      }
      co_return;
    }
  }

  if (policy_refusal(message) == PolicyRefusalCategory::FilterIncompatible) {
    co_await refuse_for_policy(*this, relay, subscription_id, PolicyRefusalCategory::FilterIncompatible, reason,
                               std::nullopt);
    co_return;
  }

  if (generation) {
    // A live subscription: one repair once a cooldown has passed.
    health_tracker->record_rate_limit(relay);
    if (metrics) metrics->record_health_state(relay, health_tracker->get_state(relay));
    VESK_LOG_WARN(kTarget, "Unexpected live subscription closure; deferring one repair attempt until cooldown",
                  lg::field("relay", relay), lg::field("sub_id", subscription_id),
                  lg::field("generation", *generation), lg::field("reason", reason));
    co_return;
  }
  co_await retire_incomplete_request_batch(std::move(relay), std::move(subscription_id));
}

asio::awaitable<void> SyncManager::restore_live_coverage_after_closed(std::string relay, std::uint64_t generation) {
  auto current = [&]() -> bool {
    auto found = connections.find(relay);
    return found != connections.end() && found->second.current_subscription_generation() == generation;
  };
  if (!current()) {
    VESK_LOG_DEBUG(kTarget, kStaleSessionLine, lg::field("relay", relay), lg::field("generation", generation));
    co_return;
  }
  if (upkeep.close_descendant_live_coverage) {
    std::string target = relay;
    const bool closed = co_await upkeep.close_descendant_live_coverage(*this, std::move(target), kRestorationReason);
    if (!closed) co_return;
  } else {
    upkeep.note_missing("close_descendant_live_coverage");
  }
  const std::uint64_t now = pn::now();
  Since since = now > kRestoreLookbackSecs ? now - kRestoreLookbackSecs : 0;
  std::vector<pn::Filter> filters;
  {
    std::string target = relay;
    co_await complete_live_filters(std::move(target), since, filters);
  }
  // The awaits above may have seen the session end and a new one begin.
  if (!current()) {
    VESK_LOG_DEBUG(kTarget, kStaleSessionLine, lg::field("relay", relay), lg::field("generation", generation));
    co_return;
  }
  const RelayConnection connection = connections.find(relay)->second;
  auto groups = live_filter_groups(filters, connection.max_filters_per_req());
  std::function<asio::awaitable<Result<void>>()> work = [connection, groups]() -> asio::awaitable<Result<void>> {
    auto replacing = groups;
    auto replaced = co_await connection.replace_live_filter_groups(std::move(replacing));
    if (!replaced) co_return platform::fail(std::move(replaced).error());
    co_return Result<void>{};
  };
  std::optional<Result<void>> out;
  const bool done = co_await run_bounded_value<Result<void>>("live restoration", relay, std::move(work), out,
                                                             connection.timings().manager_step_limit);
  std::optional<std::string> error;
  if (!done) error = timed_out_text(connection);
  else if (out && !*out) error = out->error().display();
  if (error) {
    VESK_LOG_WARN(kTarget, "Could not restore complete live coverage after relay CLOSED", lg::field("relay", relay),
                  lg::field("error", *error));
    co_return;
  }
  VESK_LOG_INFO(kTarget, "Restored complete live coverage after relay CLOSED", lg::field("relay", relay));
}

asio::awaitable<void> SyncManager::retire_incomplete_request_batch(std::string relay, std::string subscription_id) {
  auto found = connections.find(relay);
  if (found == connections.end()) co_return;
  const RelayConnection connection = found->second;
  std::optional<PendingBatch> batch;
  co_await take_batch(*this, relay, subscription_id, batch);
  if (!batch) co_return;
  health_tracker->record_request_failure(relay);
  release_removed_descendant_batch(relay, *batch);
  std::vector<std::string> ids(batch->subscriptions.begin(), batch->subscriptions.end());
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    BoundedWork work = [connection, id]() -> asio::awaitable<void> {
      std::string sub = id;
      co_await connection.retire_subscription(std::move(sub));
    };
    const bool done =
        co_await run_bounded_step("retire_subscription", relay, std::move(work), connection.timings().manager_step_limit);
    (void)done;
  }
  VESK_LOG_WARN(kTarget, "Historic request ended without EOSE; retired its incomplete batch", lg::field("relay", relay),
                lg::field("batch_id", batch->batch_id));
}

void install_subscription_closures(SyncManager& manager) {
  manager.handlers.subscription_closed = [](SyncManager& m,
                                            SubscriptionClosedNotification closed) -> asio::awaitable<void> {
    auto key = canonical_relay_key(closed.relay_url);
    std::string relay = key ? std::move(*key) : closed.relay_url;
    std::string subscription_id = std::move(closed.subscription_id);
    std::string message = std::move(closed.message);
    const std::optional<std::uint64_t> generation = closed.generation;
    const std::optional<std::size_t> filter_count = closed.filter_count;
    co_await m.handle_subscription_closed(std::move(relay), std::move(subscription_id), std::move(message), generation,
                                          filter_count);
  };
  manager.handlers.retire_incomplete_request_batch = [](SyncManager& m, std::string relay,
                                                        std::string subscription_id) -> asio::awaitable<void> {
    co_await m.retire_incomplete_request_batch(std::move(relay), std::move(subscription_id));
  };
  manager.upkeep.restore_live_coverage = [](SyncManager& m, std::string relay,
                                            std::uint64_t generation) -> asio::awaitable<void> {
    co_await m.restore_live_coverage_after_closed(std::move(relay), generation);
  };
}

}  // namespace vesk::sync
