/*
 * Records how connections and requests to each relay turn out, and answers from those records
 * whether a new connection or subscription may start. The record_ methods store times and
 * deadlines in one RelayHealth per relay; state() works out the health from them at the moment of
 * asking, so a pause ends by the clock even before a sweep clears it. Backoff and rate limit share
 * next_attempt_at, and rate_limited tells which kind of deadline it is. A failure streak survives
 * record_success and is cleared by promote_stable_connections, while the exit_expired_ methods
 * clear passed deadlines and report the relays concerned.
 */
#include "src/sync/support/health.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/base/log.hpp"

namespace vesk::sync {

namespace {

constexpr const char* kTarget = "vesk_quorl::sync::health";
using platform::log::field;

// An unset deadline is neither ahead nor reached: before and reached are both false for it. At the
// exact end, reached is already true.
bool before(MonoTime now, const std::optional<MonoTime>& t) { return t && now < *t; }
bool reached(MonoTime now, const std::optional<MonoTime>& t) { return t && now >= *t; }

std::uint64_t secs_of(MonoDuration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The length of a new pause: the first is 65 s; one starting within 300 s
// of the previous pause's end doubles it, up to 3600 s.
std::uint64_t next_pause_secs(MonoTime now, const std::optional<MonoTime>& previous_end, MonoDuration previous) {
  // A pause starting exactly 300 s after the last end counts as a fresh one. Pauses in quick
  // succession last 65, 130, 260, 520, 1040, 2080 and then 3600 s, since 4160 exceeds the cap.
  if (!previous_end || now >= add_seconds(*previous_end, kPauseDoublingWindowSecs)) return kFirstPauseSecs;
  return std::min(saturating_mul(secs_of(previous), 2), kPauseCapSecs);
}

// Keeps next attempt at only while it ends a running rate limit.
void drop_backoff_keeping_rate_limit(RelayHealth& h, MonoTime now) {
  // Afterwards next_attempt_at is set only if a rate limit is running; record_success relies on
  // this.
  if (!(h.rate_limited && before(now, h.next_attempt_at))) h.next_attempt_at.reset();
}

}  // namespace

std::string_view health_state_text(HealthState state) {
  switch (state) {
    case HealthState::Healthy:
      return "healthy";
    case HealthState::Disconnected:
      return "disconnected";
    case HealthState::Degraded:
      return "degraded";
    case HealthState::Dead:
      return "dead";
    case HealthState::RateLimited:
      return "rate_limited";
    case HealthState::PolicyLimited:
      return "policy_limited";
  }
  return "disconnected";
}

std::string_view health_state_name(HealthState state) {
  switch (state) {
    case HealthState::Healthy:
      return "Healthy";
    case HealthState::Disconnected:
      return "Disconnected";
    case HealthState::Degraded:
      return "Degraded";
    case HealthState::Dead:
      return "Dead";
    case HealthState::RateLimited:
      return "RateLimited";
    case HealthState::PolicyLimited:
      return "PolicyLimited";
  }
  return "Disconnected";
}

bool RelayHealth::rate_limit_running(MonoTime now) const { return rate_limited && before(now, next_attempt_at); }

bool RelayHealth::any_pause_running(MonoTime now) const {
  return rate_limit_running(now) || before(now, policy_pause_until) || before(now, request_pause_until);
}

// The order of the tests is the precedence: a dead relay under a policy pause reads PolicyLimited,
// and a streak outranks connected, so a relay that has just reconnected still reads Degraded or
// Dead until the streak is cleared. Death is measured from the first failure to now, so it can set
// in without a further failure.
HealthState RelayHealth::state(MonoTime now) const {
  if (before(now, policy_pause_until)) return HealthState::PolicyLimited;
  if (rate_limit_running(now)) return HealthState::RateLimited;
  if (first_failure_at && whole_seconds_since(now, *first_failure_at) >= kDeadAfterSecs) return HealthState::Dead;
  if (before(now, request_pause_until)) return HealthState::Degraded;
  if (consecutive_failures != 0) return HealthState::Degraded;
  return connected ? HealthState::Healthy : HealthState::Disconnected;
}

// A null naughty list is replaced by the default one, because should_attempt_connection
// dereferences it unchecked.
RelayHealthTracker::RelayHealthTracker(std::uint64_t base_backoff_secs, std::uint64_t max_backoff_secs,
                                       std::shared_ptr<NaughtyListTracker> naughty_list, MonoClock clock)
    : base_backoff_secs_(base_backoff_secs),
      max_backoff_secs_(max_backoff_secs),
      naughty_list_(naughty_list ? std::move(naughty_list) : NaughtyListTracker::with_defaults()),
      clock_(std::move(clock)) {}

std::shared_ptr<RelayHealthTracker> RelayHealthTracker::from_config(const config::Config& config) {
  return std::make_shared<RelayHealthTracker>(
      config.sync_base_backoff_secs, config.sync_max_backoff_secs,
      std::make_shared<NaughtyListTracker>(config.naughty_list_expiration_hours));
}

std::shared_ptr<RelayHealthTracker> RelayHealthTracker::with_defaults() {
  return std::make_shared<RelayHealthTracker>(5, 3600, NaughtyListTracker::with_defaults());
}

// No failures count as one. With base 5 and maximum 3600, failures 1, 2 and 10 give 5, 10 and 2560
// s; the 11th would give 5120 and is capped.
std::uint64_t RelayHealthTracker::backoff_secs(std::uint32_t consecutive_failures) const {
  const std::uint32_t exponent = consecutive_failures == 0 ? 0 : consecutive_failures - 1;
  // Shifting a 64-bit value by 64 or more is undefined, so such exponents take the largest value
  // instead.
  const std::uint64_t power =
      exponent >= 64 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t{1} << exponent;
  return std::min(max_backoff_secs_, saturating_mul(base_backoff_secs_, power));
}

void RelayHealthTracker::record_attempt(std::string_view relay) {
  const MonoTime t = now();
  records_.upsert(std::string(relay), [&](RelayHealth& h) { h.last_attempt_at = t; });
}

void RelayHealthTracker::record_failure(std::string_view relay) {
  const MonoTime t = now();
  records_.upsert(std::string(relay), [&](RelayHealth& h) {
    const HealthState was = h.state(t);
    // Taken before last_failure_at is overwritten; the check for the first failure after a full
    // day needs the older time.
    const std::optional<MonoTime> previous_failure = h.last_failure_at;
    h.connected = false;
    if (!h.first_failure_at) h.first_failure_at = t;
    // Wrapping to 0 would make a failing relay look like one without a streak.
    if (h.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++h.consecutive_failures;
    h.last_failure_at = t;

    if (whole_seconds_since(t, *h.first_failure_at) < kDeadAfterSecs) {
      const std::uint64_t backoff = backoff_secs(h.consecutive_failures);
      // A running rate limit may already hold the relay off for longer.
      const MonoTime until = add_seconds(t, backoff);
      h.next_attempt_at = h.next_attempt_at ? std::max(*h.next_attempt_at, until) : until;
      const HealthState is = h.state(t);
      // Warns only on the step into Degraded; further failures of a degraded relay, and those
      // behind a pause of higher precedence, go to debug.
      if (was == HealthState::Degraded || is != HealthState::Degraded)
        VESK_LOG_DEBUG(kTarget, fmt::format("Relay {} failure #{}, backoff {}s", relay, h.consecutive_failures, backoff),
                       field("relay", relay));
      else
        VESK_LOG_WARN(kTarget, fmt::format("Relay {} degraded, backoff {}s", relay, backoff), field("relay", relay));
      return;
    }
    // A whole day of failures: one attempt a day from now on.
    h.next_attempt_at = add_seconds(t, kDeadRetrySecs);
    // True once per streak: with failures at 0, 80000 and 90000 s the last one warns, as the one
    // before it fell within the first day. A next failure at 176400 s finds 90000 as the previous
    // one and does not warn again.
    const bool first_dead_failure =
        previous_failure && whole_seconds_since(*previous_failure, *h.first_failure_at) < kDeadAfterSecs;
    if (first_dead_failure)
      VESK_LOG_WARN(kTarget,
                    fmt::format("Relay {} marked dead after 24h failures ({} consecutive failures)", relay,
                                h.consecutive_failures),
                    field("relay", relay));
  });
}

void RelayHealthTracker::record_success(std::string_view relay) {
  const MonoTime t = now();
  records_.upsert(std::string(relay), [&](RelayHealth& h) {
    const HealthState was = h.state(t);
    const bool was_connected = h.connected;
    drop_backoff_keeping_rate_limit(h, t);
    // After the call above a remaining deadline can only be a running rate limit, so its presence
    // is the new flag.
    h.rate_limited = h.next_attempt_at.has_value();
    h.connected = true;
    // A repeated success on an open connection must not restart the stability period.
    if (!was_connected) h.connected_at = t;
    h.last_attempt_at = t;
    // The streak stays until the connection has proved stable
    // (promote_stable_connections).
    if (!was_connected && h.consecutive_failures != 0) {
      VESK_LOG_INFO(kTarget, "Relay connected; preserving failure streak until stable", field("relay", relay),
                    field("consecutive_failures", h.consecutive_failures), field("stability_secs", kStabilitySecs));
    } else if (const HealthState is = h.state(t); is != was) {
      VESK_LOG_INFO(kTarget,
                    fmt::format("Relay {} connection recovered ({} -> {})", relay, health_state_name(was),
                                health_state_name(is)),
                    field("relay", relay));
    }
  });
}

void RelayHealthTracker::record_rate_limit(std::string_view relay) {
  const MonoTime t = now();
  records_.upsert(std::string(relay), [&](RelayHealth& h) {
    // Reports during a running pause neither lengthen it nor count towards doubling.
    if (h.rate_limit_running(t)) return;
    const std::uint64_t length = next_pause_secs(t, h.rate_limit_pause_end, h.rate_limit_pause_length);
    const MonoTime end = add_seconds(t, length);
    h.rate_limit_pause_length = std::chrono::seconds(length);
    h.rate_limit_pause_end = end;
    h.rate_limited = true;
    // The later deadline wins for both uses: a backoff with 3000 s left outlasts a 65 s pause, and
    // the rate limit then runs for those 3000 s too.
    h.next_attempt_at = h.next_attempt_at ? std::max(*h.next_attempt_at, end) : end;
    VESK_LOG_WARN(kTarget, "Relay rate limited, pausing new subscriptions", field("relay", relay),
                  field("cooldown_secs", length));
  });
}

void RelayHealthTracker::record_request_failure(std::string_view relay) {
  const MonoTime t = now();
  records_.upsert(std::string(relay), [&](RelayHealth& h) {
    if (before(t, h.request_pause_until)) return;
    const std::uint64_t length = next_pause_secs(t, h.request_pause_end, h.request_pause_length);
    const MonoTime end = add_seconds(t, length);
    h.request_pause_length = std::chrono::seconds(length);
    // The same time is kept twice: request_pause_until is cleared once the pause has passed,
    // request_pause_end stays for next_pause_secs to decide about doubling.
    h.request_pause_end = end;
    h.request_pause_until = end;
    VESK_LOG_WARN(kTarget, "Incomplete request; pausing new subscriptions", field("relay", relay),
                  field("cooldown_secs", length));
  });
}

void RelayHealthTracker::record_policy_refusal(std::string_view relay) {
  const MonoTime t = now();
  records_.upsert(std::string(relay), [&](RelayHealth& h) {
    // Runs one day from the refusal that started it; refusals during the pause do not extend it.
    if (!before(t, h.policy_pause_until)) h.policy_pause_until = add_seconds(t, kPolicyPauseSecs);
  });
}

// The pause history goes too, so a relay that comes back starts again at 65 s.
void RelayHealthTracker::forget_relay(std::string_view relay) { records_.erase(std::string(relay)); }

std::optional<RelayHealth> RelayHealthTracker::get(std::string_view relay) const {
  return records_.get(std::string(relay));
}

HealthState RelayHealthTracker::get_state(std::string_view relay) const {
  auto h = get(relay);
  return h ? h->state(now()) : HealthState::Healthy;
}

std::uint32_t RelayHealthTracker::get_failure_count(std::string_view relay) const {
  auto h = get(relay);
  return h ? h->consecutive_failures : 0;
}

bool RelayHealthTracker::is_rate_limited(std::string_view relay) const {
  auto h = get(relay);
  return h && h->rate_limit_running(now());
}

bool RelayHealthTracker::is_subscription_paused(std::string_view relay) const {
  auto h = get(relay);
  return h && h->any_pause_running(now());
}

bool RelayHealthTracker::should_attempt_connection(std::string_view relay) const {
  if (naughty_list_->is_naughty(relay)) return false;
  auto h = get(relay);
  if (!h) return true;
  const MonoTime t = now();
  // Past this point only Healthy, Disconnected, Degraded and Dead remain, as the other two states
  // require a running pause.
  if (h->any_pause_running(t)) return false;
  const HealthState state = h->state(t);
  // The backoff, and a dead relay's daily retry, live in next attempt at.
  if (state == HealthState::Degraded || state == HealthState::Dead) return !before(t, h->next_attempt_at);
  return true;
}

std::vector<std::string> RelayHealthTracker::exit_expired_rate_limits() {
  const MonoTime t = now();
  std::vector<std::string> changed;
  // erase_if serves as a walk over the records here: the predicate always returns false, so
  // nothing is removed.
  records_.erase_if([&](const std::string& relay, RelayHealth& h) {
    // Without the flag, the end of a plain failure backoff would be reported as the end of a rate
    // limit.
    if (h.rate_limited && reached(t, h.next_attempt_at)) {
      h.rate_limited = false;
      h.next_attempt_at.reset();
      changed.push_back(relay);
      VESK_LOG_INFO(kTarget, "Rate limit cooldown expired, relay ready for new subscriptions", field("relay", relay));
    }
    return false;
  });
  return changed;
}

std::vector<std::string> RelayHealthTracker::exit_expired_pauses(std::optional<MonoTime> RelayHealth::*until) {
  const MonoTime t = now();
  std::vector<std::string> changed;
  records_.erase_if([&](const std::string& relay, RelayHealth& h) {
    // An unset deadline is skipped, so clearing a passed one means that a pause is reported once.
    if (reached(t, h.*until)) {
      (h.*until).reset();
      changed.push_back(relay);
    }
    return false;
  });
  return changed;
}

std::vector<std::string> RelayHealthTracker::exit_expired_request_pauses() {
  return exit_expired_pauses(&RelayHealth::request_pause_until);
}

std::vector<std::string> RelayHealthTracker::exit_expired_policy_refusals() {
  return exit_expired_pauses(&RelayHealth::policy_pause_until);
}

std::vector<std::string> RelayHealthTracker::promote_stable_connections() {
  const MonoTime t = now();
  std::vector<std::string> changed;
  records_.erase_if([&](const std::string& relay, RelayHealth& h) {
    // A connection that drops before 300 s fails this test because record_failure clears
    // connected, and the streak goes on from its old count: after 4 failures the next is the 5th,
    // 80 s of backoff with the defaults.
    if (h.connected && h.consecutive_failures != 0 && h.connected_at &&
        whole_seconds_since(t, *h.connected_at) >= kStabilitySecs) {
      h.consecutive_failures = 0;
      // Must go with the count, or state() would go on measuring the dead period from the old
      // streak.
      h.first_failure_at.reset();
      h.last_failure_at.reset();
      drop_backoff_keeping_rate_limit(h, t);
      changed.push_back(relay);
      VESK_LOG_INFO(kTarget, "Relay connection proved stable; failure streak reset", field("relay", relay),
                    field("stability_secs", kStabilitySecs));
    }
    return false;
  });
  return changed;
}

}  // namespace vesk::sync
