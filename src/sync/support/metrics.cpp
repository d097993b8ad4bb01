/*
 * Registers the sync engine's counters and gauges and offers small methods to write them.
 * register_ must have succeeded first: it fills the shared family pointers that the recording
 * methods dereference without a check. These methods can be const because they change the
 * families, not the pointers. Label values are passed by position, in the order of the label names
 * given at registration.
 */
#include "src/sync/support/metrics.hpp"

#include <array>

namespace vesk::sync {

namespace {

// Builds a family, registers it and stores it in slot, so that the registry and SyncMetrics share
// one object. slot is assigned last and stays untouched when building or registering fails.
template <class M>
platform::Result<void> add(metrics::Registry& registry, std::shared_ptr<metrics::Family<M>>& slot, std::string name,
                           std::string help, std::vector<std::string> labels) {
  VESK_TRY(auto family, metrics::Family<M>::build(std::move(name), std::move(help), std::move(labels)));
  VESK_TRY_VOID(registry.register_collector(family));
  slot = std::move(family);
  return {};
}

}  // namespace

platform::Result<SyncMetrics> SyncMetrics::register_(metrics::Registry& r) {
  using metrics::Counter;
  using metrics::Gauge;
  // Filled step by step and returned only after the last registration; the first failure is
  // returned in its place, so callers never receive a half-filled set.
  SyncMetrics m;
  VESK_TRY_VOID(add<Gauge>(r, m.relay_connected, "vesk_sync_relay_connected",
                           "Relay connection status (0=disconnected, 1=connecting, 2=syncing, 3=connected, "
                           "4=connected_historic_sync_failures)",
                           {"relay"}));
  VESK_TRY_VOID(add<Counter>(r, m.connection_attempts_total, "vesk_sync_connection_attempts_total",
                             "Total connection attempts by relay and result", {"relay", "result"}));
  // The numbers in the help text follow the order of HealthState through record_health_state, so a
  // change of that order must change this text too.
  VESK_TRY_VOID(add<Gauge>(r, m.relay_status, "vesk_sync_relay_status",
                           "Relay health status (1=healthy, 2=disconnected, 3=degraded, 4=dead, 5=rate_limited, "
                           "6=policy_limited)",
                           {"relay"}));
  VESK_TRY_VOID(
      add<Gauge>(r, m.relay_failures, "vesk_sync_relay_failures", "Consecutive failure count per relay", {"relay"}));
  VESK_TRY_VOID(add<Counter>(r, m.policy_refusals_total, "vesk_sync_policy_refusals_total",
                             "Subscription refusals by relay and bounded policy category", {"relay", "category"}));
  VESK_TRY_VOID(add<Counter>(r, m.events_synced_total, "vesk_sync_events_synced_total",
                             "Total events synced (newly saved events only)", {}));
  VESK_TRY_VOID(add<Counter>(r, m.hydration_events_total, "vesk_sync_hydration_events_total",
                             "Hydration events by relay, phase, and bounded delivery or persistence outcome",
                             {"relay", "phase", "outcome"}));
  VESK_TRY_VOID(add<Gauge>(r, m.relays_tracked_total, "vesk_sync_relays_tracked_total",
                           "Total number of relays discovered and tracked", {}));
  VESK_TRY_VOID(add<Gauge>(r, m.relays_connected_total, "vesk_sync_relays_connected_total",
                           "Number of currently connected relays", {}));
  VESK_TRY_VOID(
      add<Gauge>(r, m.relays_dead_total, "vesk_sync_relays_dead_total", "Number of relays marked as dead", {}));
  VESK_TRY_VOID(add<Gauge>(r, m.retained_state_current, "vesk_sync_retained_state_current",
                           "Current retained sync-manager entries by fixed state class", {"class"}));
  // The expiry in this text is plain wording and does not follow a changed setting; the same holds
  // for the cold index below.
  VESK_TRY_VOID(add<Gauge>(r, m.rejected_hot_cache_current, "vesk_sync_rejected_hot_cache_current",
                           "Current number of entries in hot cache (full events, 2 min expiry)", {"event_type"}));
  VESK_TRY_VOID(add<Counter>(r, m.rejected_hot_cache_hits_total, "vesk_sync_rejected_hot_cache_hits_total",
                             "Total hot cache hits (events re-processed from cache)", {"event_type"}));
  VESK_TRY_VOID(add<Counter>(r, m.rejected_hot_cache_misses_total, "vesk_sync_rejected_hot_cache_misses_total",
                             "Total hot cache misses (events not in cache when invalidated)", {"event_type"}));
  VESK_TRY_VOID(add<Counter>(r, m.rejected_hot_cache_expired_total, "vesk_sync_rejected_hot_cache_expired_total",
                             "Total expired entries removed from hot cache", {"event_type"}));
  VESK_TRY_VOID(add<Gauge>(r, m.rejected_cold_index_current, "vesk_sync_rejected_cold_index_current",
                           "Current number of entries in cold index (metadata only, 7 day expiry)", {"event_type"}));
  VESK_TRY_VOID(add<Counter>(r, m.rejected_cold_index_expired_total, "vesk_sync_rejected_cold_index_expired_total",
                             "Total expired entries removed from cold index", {"event_type"}));
  VESK_TRY_VOID(add<Counter>(r, m.rejected_invalidated_total, "vesk_sync_rejected_invalidated_total",
                             "Total invalidations (events invalidated when dependencies resolved)", {"event_type"}));
  VESK_TRY_VOID(add<Gauge>(r, m.naughty_relays_total, "vesk_sync_naughty_relays_total",
                           "Number of relays on naughty list by category", {"category"}));
  return m;
}

void SyncMetrics::record_connection_status(std::string_view relay, std::int64_t code) const {
  relay_connected->with_labels({relay}).set(static_cast<double>(code));
}

void SyncMetrics::set_relay_connected(std::string_view relay, std::int64_t value) const {
  relay_connected->with_labels({relay}).set(static_cast<double>(value));
}

void SyncMetrics::record_connection_attempt(std::string_view relay, bool success) const {
  connection_attempts_total->with_labels({relay, success ? "success" : "failure"}).inc();
  // Success writes 1, which the gauge's help calls connecting, and failure writes 0; the higher
  // codes come through record_connection_status or set_relay_connected.
  relay_connected->with_labels({relay}).set(success ? 1 : 0);
}

void SyncMetrics::record_health_state(std::string_view relay, HealthState state) const {
  // Healthy has position 0 and is exported as 1; Dead has position 3 and becomes 4.
  relay_status->with_labels({relay}).set(static_cast<double>(static_cast<int>(state) + 1));
}

void SyncMetrics::record_policy_refusal(std::string_view relay, std::string_view category) const {
  // Each distinct category is a series of its own, so pass one of the five labels of
  // policy_refusal_category_label, not the relay's text.
  policy_refusals_total->with_labels({relay, category}).inc();
}

void SyncMetrics::record_hydration_events(std::string_view relay, std::string_view phase, std::string_view outcome,
                                          std::uint64_t count) const {
  // Returns before with_labels, so an outcome that did not occur touches no series.
  if (count == 0) return;
  hydration_events_total->with_labels({relay, phase, outcome}).inc(static_cast<double>(count));
}

void SyncMetrics::set_retained_state(std::string_view state_class, std::int64_t value) const {
  retained_state_current->with_labels({state_class}).set(static_cast<double>(value));
}

void SyncMetrics::update_naughty_list(const std::vector<std::pair<std::string, NaughtyEntry>>& entries) const {
  naughty_relays_total->reset();
  // Indexed by the category's number, so its size and the list in the last loop must grow with
  // NaughtyCategory.
  std::array<std::int64_t, 3> counts{};
  for (const auto& [key, entry] : entries) ++counts[static_cast<std::size_t>(entry.category)];
  // Writes zeros too: two relays with DNS errors and one with a TLS error give 2, 1 and 0, so a
  // category that has emptied reads 0.
  for (auto c : {NaughtyCategory::DnsLookupFailed, NaughtyCategory::TlsCertificateInvalid,
                 NaughtyCategory::ProtocolError})
    naughty_relays_total->with_labels({naughty_category_label(c)}).set(static_cast<double>(counts[static_cast<std::size_t>(c)]));
}

// Removes the gauges labelled by relay alone, which would otherwise go on showing their last
// value; the counters with a relay label are left in place. The tracked count drops by one on each
// call, whether or not the relay had any series, so call this once for a relay that was counted.
void SyncMetrics::forget_relay(std::string_view relay) const {
  relay_connected->remove({relay});
  relay_status->remove({relay});
  relay_failures->remove({relay});
  relays_tracked_total->get().dec();
}

}  // namespace vesk::sync
