#pragma once
// How each remote relay's connections and requests have been failing, and
// the two answers that pace the sync engine: may we try to connect now, and
// may anybody start a new subscription or request on it now. Connection
// failures back off exponentially (a relay failing for a whole day is dead
// and tried once a day), a failure streak is forgiven only after the
// connection has held for a while, and three pauses (rate limit, incomplete
// request, policy refusal) stop new subscriptions on their own. The relay
// naughty list bars relays with lasting DNS, TLS or protocol errors.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/config/config.hpp"
#include "src/outbound/naughty_list.hpp"
#include "src/util/clock.hpp"
#include "src/util/sharded_map.hpp"

namespace vesk::sync {

// Derived, never stored; the order is the metrics' (value = position + 1).
enum class HealthState : std::uint8_t { Healthy, Disconnected, Degraded, Dead, RateLimited, PolicyLimited };

// "healthy", "disconnected", "degraded", "dead", "rate_limited", "policy_limited"
std::string_view health_state_text(HealthState state);
// The member name ("Healthy", ...), for log lines.
std::string_view health_state_name(HealthState state);

inline constexpr std::uint64_t kDeadAfterSecs = 86400;
inline constexpr std::uint64_t kDeadRetrySecs = 86400;
inline constexpr std::uint64_t kStabilitySecs = 300;
inline constexpr std::uint64_t kFirstPauseSecs = 65;
inline constexpr std::uint64_t kPauseDoublingWindowSecs = 300;
inline constexpr std::uint64_t kPauseCapSecs = 3600;
inline constexpr std::uint64_t kPolicyPauseSecs = 86400;

struct RelayHealth {
  std::optional<MonoTime> request_pause_until;
  std::optional<MonoTime> policy_pause_until;
  std::optional<MonoTime> first_failure_at;  // start of the current failure streak
  std::optional<MonoTime> last_failure_at;
  std::optional<MonoTime> connected_at;
  std::optional<MonoTime> last_attempt_at;
  // Earliest next connection attempt; also the end of a rate-limit pause.
  std::optional<MonoTime> next_attempt_at;
  // The latest pauses' ends and lengths, kept after they passed so that
  // pauses coming soon after each other can double.
  std::optional<MonoTime> rate_limit_pause_end;
  MonoDuration rate_limit_pause_length{0};
  std::optional<MonoTime> request_pause_end;
  MonoDuration request_pause_length{0};
  std::uint32_t consecutive_failures = 0;  // saturates
  bool connected = false;
  bool rate_limited = false;

  HealthState state(MonoTime now) const;
  bool rate_limit_running(MonoTime now) const;
  // A rate-limit, policy or request pause is running.
  bool any_pause_running(MonoTime now) const;
};

class RelayHealthTracker {
 public:
  RelayHealthTracker(std::uint64_t base_backoff_secs, std::uint64_t max_backoff_secs,
                     std::shared_ptr<NaughtyListTracker> naughty_list, MonoClock clock = {});
  // Backoffs from `sync_base_backoff_secs` and `sync_max_backoff_secs`, a
  // relay naughty list of `naughty_list_expiration_hours`.
  static std::shared_ptr<RelayHealthTracker> from_config(const config::Config& config);
  // Base 5 s, maximum 3600 s, a naughty list of 12 hours.
  static std::shared_ptr<RelayHealthTracker> with_defaults();

  const std::shared_ptr<NaughtyListTracker>& naughty_list() const { return naughty_list_; }
  std::uint64_t base_backoff_secs() const { return base_backoff_secs_; }
  std::uint64_t max_backoff_secs() const { return max_backoff_secs_; }

  // min(maximum, base × 2^(failures − 1)) seconds, saturating.
  std::uint64_t backoff_secs(std::uint32_t consecutive_failures) const;

  // Writers create the relay's record when it has none.
  void record_attempt(std::string_view relay);
  void record_failure(std::string_view relay);
  void record_success(std::string_view relay);
  void record_rate_limit(std::string_view relay);
  // A request ended without its end of stored events.
  void record_request_failure(std::string_view relay);
  void record_policy_refusal(std::string_view relay);
  void forget_relay(std::string_view relay);

  // A relay without a record is Healthy here, although a new record of a
  // relay that never connected reads Disconnected.
  HealthState get_state(std::string_view relay) const;
  std::uint32_t get_failure_count(std::string_view relay) const;
  bool is_rate_limited(std::string_view relay) const;
  bool is_subscription_paused(std::string_view relay) const;
  bool should_attempt_connection(std::string_view relay) const;
  std::optional<RelayHealth> get(std::string_view relay) const;

  // Polled by the sync manager's health checker; each returns the relays it
  // changed.
  std::vector<std::string> exit_expired_rate_limits();
  std::vector<std::string> exit_expired_request_pauses();
  std::vector<std::string> exit_expired_policy_refusals();
  std::vector<std::string> promote_stable_connections();

 private:
  MonoTime now() const { return read_clock(clock_); }
  // Clears the given pause end wherever it has passed.
  std::vector<std::string> exit_expired_pauses(std::optional<MonoTime> RelayHealth::*until);

  purgatory::ShardedMap<std::string, RelayHealth> records_;
  const std::uint64_t base_backoff_secs_;
  const std::uint64_t max_backoff_secs_;
  const std::shared_ptr<NaughtyListTracker> naughty_list_;
  const MonoClock clock_;
};

}  // namespace vesk::sync
