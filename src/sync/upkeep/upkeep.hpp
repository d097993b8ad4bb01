#pragma once
// The sync engine's periodic upkeep, started by SyncManager::run: the
// health and metrics checker (every 2 s), the refused-events index cleanup
// (hot cache every 60 s, the other parts daily) and the daily re-sync of
// every relay. Each task takes the manager mutex for one pass at a time and
// ends when the manager's shutdown broadcast yields; a pass in progress
// finishes first.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/async/broadcast.hpp"
#include "platform/async/task_group.hpp"
#include "src/sync/manager/manager_channels.hpp"

namespace vesk::sync {

class SharedSyncManager;
struct SyncManager;

inline constexpr std::chrono::seconds kHealthCheckInterval{2};
inline constexpr std::chrono::seconds kRejectedHotCleanupInterval{60};
inline constexpr std::chrono::seconds kRejectedColdCleanupInterval{86400};

boost::asio::awaitable<void> run_health_and_metrics_checker(
    std::shared_ptr<SharedSyncManager> manager, platform::async::BroadcastReceiver<ShutdownSignal> shutdown);
boost::asio::awaitable<void> run_rejected_index_cleanup(std::shared_ptr<SharedSyncManager> manager,
                                                        platform::async::BroadcastReceiver<ShutdownSignal> shutdown);
boost::asio::awaitable<void> run_daily_timer(std::shared_ptr<SharedSyncManager> manager,
                                             platform::async::BroadcastReceiver<ShutdownSignal> shutdown);

// One pass of each cleanup timer over the manager's index (the caller
// holds the manager mutex).
void rejected_index_hot_pass(SyncManager& manager);
void rejected_index_cold_pass(SyncManager& manager);

// The daily delay drawn from 64 random bits: the top 53 make u in [0, 1),
// the delay is 23 + 2u hours, in whole seconds.
struct DailyDelay {
  double hours = 0;
  std::chrono::seconds delay{0};
};
DailyDelay daily_delay_from_bits(std::uint64_t random_bits);

// Spawns the three tasks above into `group`, each with its own receiver of
// the shutdown broadcast.
void start_sync_upkeep_tasks(const std::shared_ptr<SharedSyncManager>& manager, platform::async::TaskGroup& group,
                             platform::async::BroadcastSender<ShutdownSignal>& shutdown);

}  // namespace vesk::sync
