#pragma once
// The sync engine's metric handles: relay connections, relay health, policy
// refusals, hydration, retained manager state, the refused-events index and
// the naughty list. Copies share the same families, so every component
// writes the same series.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "src/metrics/registry.hpp"
#include "src/outbound/naughty_list.hpp"
#include "src/sync/support/health.hpp"

namespace vesk::sync {

class SyncMetrics {
 public:
  // Creates the families in their fixed order and registers each one right
  // after creating it; the first error is returned (earlier families stay
  // registered). The name `register` itself is a C++ keyword.
  static platform::Result<SyncMetrics> register_(metrics::Registry& registry);

  // Status codes: 0 disconnected, 1 connecting, 2 syncing, 3 connected,
  // 4 connected with historic sync failures; written as given.
  void record_connection_status(std::string_view relay, std::int64_t code) const;
  void set_relay_connected(std::string_view relay, std::int64_t value) const;
  // Counts the attempt and sets the relay's connection series to 1 or 0.
  void record_connection_attempt(std::string_view relay, bool success) const;
  // Healthy is 1, PolicyLimited 6.
  void record_health_state(std::string_view relay, HealthState state) const;
  void record_policy_refusal(std::string_view relay, std::string_view category) const;
  // A count of 0 creates no series.
  void record_hydration_events(std::string_view relay, std::string_view phase, std::string_view outcome,
                               std::uint64_t count) const;
  void set_retained_state(std::string_view state_class, std::int64_t value) const;
  // Replaces the family's series with the three category counts, zeros too.
  void update_naughty_list(const std::vector<std::pair<std::string, NaughtyEntry>>& entries) const;
  // Drops the relay's connection, status and failure series and counts it
  // out of the tracked total.
  void forget_relay(std::string_view relay) const;

  std::shared_ptr<metrics::GaugeFamily> relay_connected;
  std::shared_ptr<metrics::CounterFamily> connection_attempts_total;
  std::shared_ptr<metrics::GaugeFamily> relay_status;
  std::shared_ptr<metrics::GaugeFamily> relay_failures;
  std::shared_ptr<metrics::CounterFamily> policy_refusals_total;
  std::shared_ptr<metrics::CounterFamily> events_synced_total;
  std::shared_ptr<metrics::CounterFamily> hydration_events_total;
  std::shared_ptr<metrics::GaugeFamily> relays_tracked_total;
  std::shared_ptr<metrics::GaugeFamily> relays_connected_total;
  std::shared_ptr<metrics::GaugeFamily> relays_dead_total;
  std::shared_ptr<metrics::GaugeFamily> retained_state_current;
  std::shared_ptr<metrics::GaugeFamily> rejected_hot_cache_current;
  std::shared_ptr<metrics::CounterFamily> rejected_hot_cache_hits_total;
  std::shared_ptr<metrics::CounterFamily> rejected_hot_cache_misses_total;
  std::shared_ptr<metrics::CounterFamily> rejected_hot_cache_expired_total;
  std::shared_ptr<metrics::GaugeFamily> rejected_cold_index_current;
  std::shared_ptr<metrics::CounterFamily> rejected_cold_index_expired_total;
  std::shared_ptr<metrics::CounterFamily> rejected_invalidated_total;
  std::shared_ptr<metrics::GaugeFamily> naughty_relays_total;
};

}  // namespace vesk::sync
