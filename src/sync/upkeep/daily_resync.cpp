// Two long-lived upkeep tasks: the refused-events index cleanup (the hot
// cache every 60 s, the cold, unrecoverable and related parts once a day,
// each first one period after start) and the daily re-sync, which resets
// every known relay and syncs it from scratch about once a day, at a
// random moment 23 to 25 hours after the previous pass. Test mode changes
// none of these timings.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "platform/base/log.hpp"
#include "src/sync/manager/bounded_step.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "src/sync/upkeep/upkeep.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pa = platform::async;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";
constexpr std::string_view kCleanupHolder = "rejected_index_cleanup";
constexpr std::string_view kDailyHolder = "daily_timer";
constexpr std::string_view kDailyReason = "daily sync reset";

// A signal, a closed broadcast or a receiver that fell behind all mean
// shutdown; only the deadline passing lets the task go on.
asio::awaitable<bool> shutdown_before(pa::BroadcastReceiver<ShutdownSignal>& shutdown, Clock::time_point deadline) {
  auto signal = co_await shutdown.recv_until(deadline);
  co_return signal || signal.error().kind() != platform::ErrorKind::Timeout;
}

std::uint64_t random_bits() {
  thread_local std::mt19937_64 generator{[] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }()};
  return generator();
}

}  // namespace

// ---- the refused-events index

void rejected_index_hot_pass(SyncManager& manager) {
  if (!manager.rejected_index) return;
  const std::size_t announcements = manager.rejected_index->cleanup_expired_for_type("announcement").first;
  const std::size_t states = manager.rejected_index->cleanup_expired_for_type("state").first;
  if (announcements + states > 0)
    VESK_LOG_DEBUG(kTarget, "Cleaned up expired entries from rejected events hot cache",
                   lg::field("announcements", announcements), lg::field("states", states));
}

void rejected_index_cold_pass(SyncManager& manager) {
  if (!manager.rejected_index) return;
  auto& index = *manager.rejected_index;
  const std::size_t announcements = index.cleanup_expired_for_type("announcement").second;
  const std::size_t states = index.cleanup_expired_for_type("state").second;
  const std::size_t unrecoverable = index.cleanup_expired_unrecoverable();
  const std::size_t related = index.cleanup_expired_related();
  if (announcements + states + unrecoverable + related > 0)
    VESK_LOG_INFO(kTarget, "Cleaned up expired entries from rejected events cold index",
                  lg::field("announcements", announcements), lg::field("states", states),
                  lg::field("unrecoverable", unrecoverable), lg::field("related", related));
}

asio::awaitable<void> run_rejected_index_cleanup(std::shared_ptr<SharedSyncManager> manager,
                                                 pa::BroadcastReceiver<ShutdownSignal> shutdown) {
  VESK_LOG_INFO(kTarget, "Rejected index cleanup started (hot cache: 60s, cold index: daily)");
  const auto start = Clock::now();
  auto next_hot = start + kRejectedHotCleanupInterval;
  auto next_cold = start + kRejectedColdCleanupInterval;
  for (;;) {
    const bool stop = co_await shutdown_before(shutdown, std::min(next_hot, next_cold));
    if (stop) {
      VESK_LOG_INFO(kTarget, "Rejected index cleanup received shutdown signal");
      co_return;
    }
    const auto now = Clock::now();
    const bool hot_due = next_hot <= now;
    const bool cold_due = next_cold <= now;
    if (!hot_due && !cold_due) continue;
    // Both due at once: either may go first, the other follows at once.
    const bool hot = hot_due && (!cold_due || (random_bits() & 1) == 0);
    auto m = co_await manager->lock(kCleanupHolder);
    if (hot) {
      rejected_index_hot_pass(*m);
      next_hot += kRejectedHotCleanupInterval;
    } else {
      rejected_index_cold_pass(*m);
      next_cold += kRejectedColdCleanupInterval;
    }
  }
}

// ---- the daily re-sync

DailyDelay daily_delay_from_bits(std::uint64_t bits) {
  const std::uint64_t draw = bits >> 11;  // 53 bits: u = draw / 2^53
  DailyDelay out;
  // 23 + 2u rounds to exactly 25 at the top of the range in doubles; the
  // range stays half-open.
  out.hours = std::min(23.0 + 2.0 * (static_cast<double>(draw) * 0x1.0p-53), std::nextafter(25.0, 0.0));
  // Whole seconds of 23 h + u × 2 h, in integers so that truncation never
  // reaches 25 h either.
  const auto extra = static_cast<std::uint64_t>((static_cast<unsigned __int128>(draw) * 7200) >> 53);
  out.delay = std::chrono::seconds(82800 + static_cast<std::int64_t>(extra));
  return out;
}

asio::awaitable<void> SyncManager::daily_sync(std::string relay) {
  if (steps.cancel_history) steps.cancel_history(*this, relay);
  else upkeep.note_missing("cancel_history");
  VESK_LOG_INFO(kTarget, "Starting daily sync", lg::field("relay", relay));
  if (steps.cancel_deferred_consolidation) steps.cancel_deferred_consolidation(*this, relay, kDailyReason);
  else upkeep.note_missing("cancel_deferred_consolidation");
  // Nothing is owed to a relay that starts over.
  paused_coverage_probes.erase(relay);
  if (upkeep.close_descendant_live_coverage) {
    std::string target = relay;
    const bool closed = co_await upkeep.close_descendant_live_coverage(*this, std::move(target), kDailyReason);
    (void)closed;
  } else {
    upkeep.note_missing("close_descendant_live_coverage");
  }
  if (upkeep.forget_descendant_rotation) upkeep.forget_descendant_rotation(*this, relay);
  else upkeep.note_missing("forget_descendant_rotation");

  auto found = connections.find(relay);
  if (found == connections.end()) {
    VESK_LOG_WARN(kTarget, "No connection for relay, skipping daily sync", lg::field("relay", relay));
    co_return;
  }
  {
    RelayConnection connection = found->second;
    // Only the CLOSEs wait for the relay, within the step limit: a stalled
    // relay costs this step its limit and the reset goes on, so the relay
    // is never left half reset. The permits are released here and now,
    // never by a late finish that would take those of the fresh start.
    if (auto client = connection.client()) {
      BoundedWork work = [client, relay]() -> asio::awaitable<void> {
        auto closed = co_await client->unsubscribe_all();
        if (!closed)
          VESK_LOG_DEBUG(kRelayConnectionTarget, "Failed to close every subscription of the connection",
                         lg::field("relay", relay), lg::field("error", closed.error().display()));
      };
      const bool done = co_await run_bounded_step("unsubscribe_all", relay, std::move(work));
      (void)done;
    }
    connection.clear_subscription_permits();
  }

  if (upkeep.drop_missing_events) {
    const std::size_t dropped = upkeep.drop_missing_events(*this, relay);
    if (dropped > 0)
      VESK_LOG_INFO(kTarget, "Daily sync reset pending missing-event recovery", lg::field("relay", relay),
                    lg::field("dropped_missing_ids", dropped));
  } else {
    upkeep.note_missing("drop_missing_events");
  }
  {
    auto guard = co_await pending_batches->lock.write();
    pending_batches->value.erase(relay);
  }
  {
    auto guard = co_await relay_states->lock.write();
    if (auto it = relay_states->value.find(relay); it != relay_states->value.end()) {
      RelayState& state = it->second;
      const std::size_t repos = state.full_repos.size() + state.state_only_repos.size();
      const std::size_t events = state.root_events.size();
      state.clear_sync_state();
      VESK_LOG_DEBUG(kTarget, "Cleared sync state for daily sync", lg::field("relay", relay),
                     lg::field("repos_cleared", repos), lg::field("events_cleared", events));
    }
  }
  co_await fresh_start(std::move(relay));
}

asio::awaitable<void> run_daily_timer(std::shared_ptr<SharedSyncManager> manager,
                                      pa::BroadcastReceiver<ShutdownSignal> shutdown) {
  for (;;) {
    const DailyDelay drawn = daily_delay_from_bits(random_bits());
    VESK_LOG_INFO(kTarget, fmt::format("Daily timer scheduled to fire in {:.1f} hours", drawn.hours),
                  lg::Field{"hours", fmt::format("{:.1f}", drawn.hours), false});
    const bool stop = co_await shutdown_before(shutdown, Clock::now() + drawn.delay);
    if (stop) {
      VESK_LOG_INFO(kTarget, "Daily timer received shutdown signal");
      co_return;
    }
    std::vector<std::string> relays;
    {
      auto m = co_await manager->lock(kDailyHolder);
      auto states = co_await m->relay_states->lock.read();
      relays.reserve(m->relay_states->value.size());
      for (const auto& [relay, state] : m->relay_states->value) relays.push_back(relay);
    }
    VESK_LOG_INFO(kTarget, "Daily timer fired, starting daily sync for all relays",
                  lg::field("relay_count", relays.size()));
    // One relay per lock hold: the loop and the other tasks run between them.
    for (auto& relay : relays) {
      auto m = co_await manager->lock(kDailyHolder);
      co_await m->daily_sync(std::move(relay));
    }
  }
}

void start_sync_upkeep_tasks(const std::shared_ptr<SharedSyncManager>& manager, pa::TaskGroup& group,
                             pa::BroadcastSender<ShutdownSignal>& shutdown) {
  group.spawn("health and metrics checker", run_health_and_metrics_checker(manager, shutdown.subscribe()));
  group.spawn("rejected index cleanup", run_rejected_index_cleanup(manager, shutdown.subscribe()));
  group.spawn("daily timer", run_daily_timer(manager, shutdown.subscribe()));
}

}  // namespace vesk::sync
