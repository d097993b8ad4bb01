// Pacing of query starts: the foreground pacer that backs off after the
// relay reports "too many queries", the background pacer that keeps
// background starts apart, and the admission check in front of both.
#include <fmt/format.h>

#include "platform/async/timer.hpp"
#include "platform/base/log.hpp"
#include "src/sync/connection/relay_connection.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
using Clock = std::chrono::steady_clock;
using platform::fail;
using platform::Result;

// A nullopt result means the caller may start now. A running cooldown is returned as the time left
// instead of being slept through, whereas the pacing interval is waited out here. With a 600 ms
// interval and the last start at 0, a caller arriving at 200 ms sleeps until 600, and one queued
// behind it leaves at about 1200.
asio::awaitable<std::optional<Clock::duration>> QueryStartPacer::wait_for_start() {
  // Starters queue on the gate and each waits out its interval holding it,
  // so queued starts leave one interval apart.
  auto gate = co_await gate_.lock();
  // The deadline is copied out so that mu_ is released before the sleep. A std::mutex held across
  // a co_await would block other threads and might be unlocked on a different one.
  std::optional<Clock::time_point> deadline;
  {
    const auto now = Clock::now();
    std::lock_guard lk(mu_);
    if (state_.cooldown_until && now < *state_.cooldown_until) co_return *state_.cooldown_until - now;
    if (state_.interval && state_.last_start) deadline = *state_.last_start + *state_.interval;
  }
  if (deadline && *deadline > Clock::now()) co_await platform::async::sleep_until(*deadline);
  {
    std::lock_guard lk(mu_);
    // The clock is read again after the sleep, so the next interval counts from the actual start.
    // Without an interval nothing is stamped, which also covers a reset during the sleep.
    if (state_.interval) state_.last_start = Clock::now();
  }
  co_return std::nullopt;
}

// Returns the new interval when this report counts as a new episode, otherwise nullopt. With the
// default timings successive episodes give 600, 1200, 2400, 4800, 9600 and then 10000 ms, where
// the cap holds.
std::optional<Clock::duration> QueryStartPacer::record_rate_limit() {
  const auto now = Clock::now();
  std::lock_guard lk(mu_);
  std::optional<Clock::duration> escalated;
  if (!state_.last_rate_limit || now - *state_.last_rate_limit >= timings_.query_rate_limit_debounce) {
    const Clock::duration max = timings_.query_pacing_max_interval;
    state_.interval = state_.interval ? std::min<Clock::duration>(*state_.interval * 2, max)
                                      : Clock::duration(timings_.query_pacing_initial_interval);
    state_.cooldown_until = now + timings_.query_rate_limit_cooldown;
    escalated = state_.interval;
  }
  // Updated for debounced reports too, so the quiet time is measured from the latest report. With
  // a 60 s debounce, reports at 0, 50 and 100 s escalate once, because each later one follows its
  // predecessor by 50 s.
  state_.last_rate_limit = now;
  return escalated;
}

void QueryStartPacer::reset() {
  std::lock_guard lk(mu_);
  state_ = QueryPacingState{};
}

QueryPacingState QueryStartPacer::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

// Unlike the foreground pacer this has no cooldown and cannot refuse. The first start passes at
// once, and each start is stamped while the gate is still held, so the next waiter sees it.
asio::awaitable<void> BackgroundQueryPacer::wait_for_start() {
  auto gate = co_await gate_.lock();
  std::optional<Clock::time_point> deadline;
  {
    std::lock_guard lk(mu_);
    if (last_start_) deadline = *last_start_ + timings_.background_query_spacing;
  }
  if (deadline && *deadline > Clock::now()) co_await platform::async::sleep_until(*deadline);
  std::lock_guard lk(mu_);
  last_start_ = Clock::now();
}

void BackgroundQueryPacer::reset() {
  std::lock_guard lk(mu_);
  last_start_.reset();
}

Result<void> RelayConnection::ensure_query_admitted() const {
  if (health_tracker_->is_rate_limited(relay_url_))
    return fail(fmt::format("Query start deferred for {}: rate-limit cooldown active", relay_url_));
  if (health_tracker_->is_subscription_paused(relay_url_))
    return fail(fmt::format("Query start deferred for {}: subscription cooldown active", relay_url_));
  return Result<void>{};
}

// The health check comes first, so a relay already known to be limited fails at once instead of
// queueing on the pacer's gate. The local shared_ptr keeps the pacer alive while this coroutine is
// suspended.
asio::awaitable<Result<void>> RelayConnection::await_query_start() const {
  if (auto admitted = ensure_query_admitted(); !admitted) co_return admitted;
  auto s = s_;
  auto remaining = co_await s->query_pacer.wait_for_start();
  if (remaining)
    co_return fail(fmt::format("Query start deferred for {}: rate-limit cooldown {:.3f}s remaining", relay_url_,
                               std::chrono::duration<double>(*remaining).count()));
  co_return Result<void>{};
}

asio::awaitable<void> RelayConnection::await_background_query_start() const {
  auto s = s_;
  co_await s->background_query_pacer.wait_for_start();
}

// Capacity is checked last because the live set can change during both waits. Both views are read
// after suspension, so the caller must keep their text alive until the result arrives.
asio::awaitable<Result<void>> RelayConnection::await_background_query_admission(std::string_view deferred_line,
                                                                                std::string_view capacity) const {
  auto started = co_await await_query_start();
  if (!started) co_return started;
  co_await await_background_query_start();
  if (historic_capacity_consumed_by_live()) {
    VESK_LOG_WARN(kRelayConnectionTarget, deferred_line, lg::field("relay", relay_url_));
    co_return fail(fmt::format("No {} capacity for {}", capacity, relay_url_));
  }
  co_return Result<void>{};
}

void RelayConnection::record_query_rate_limit() const {
  if (auto interval = s_->query_pacer.record_rate_limit()) {
    VESK_LOG_INFO(kRelayConnectionTarget, "Activated adaptive query-start pacing", lg::field("relay", relay_url_),
                  lg::field("query_start_interval_ms",
                            std::chrono::duration_cast<std::chrono::milliseconds>(*interval).count()));
  }
  // exchange returns the old value, so among concurrent callers one alone logs the notice.
  if (!s_->paced_fallback_noticed.exchange(true))
    VESK_LOG_INFO(kRelayConnectionTarget, "Falling back to paced REQs for the query-limited connection session",
                  lg::field("relay", relay_url_));
}

}  // namespace vesk::sync
