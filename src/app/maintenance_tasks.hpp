#pragma once
// The periodic purgatory loops of the running server: the clean-up of
// expired held entries (with the pull-request refs left without events)
// every 60 s, and of old remembered expiries once a day. Each runs its first
// pass at once and then one per interval, until cancelled.
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "src/app/purgatory_upkeep.hpp"

namespace vesk::server {

inline constexpr std::chrono::seconds kPurgatoryCleanupInterval{60};
inline constexpr std::chrono::seconds kExpiredEventsInterval{86400};
inline constexpr std::chrono::seconds kExpiredEventsKeep{604800};

// One pass; logs the counts when anything was removed.
boost::asio::awaitable<void> run_purgatory_cleanup_once(const PurgatoryUpkeep& upkeep);
boost::asio::awaitable<void> run_purgatory_cleanup_loop(PurgatoryUpkeep upkeep,
                                                        std::chrono::steady_clock::duration interval);

void run_expired_events_once(const PurgatoryUpkeep& upkeep, std::chrono::seconds keep);
boost::asio::awaitable<void> run_expired_events_loop(PurgatoryUpkeep upkeep,
                                                     std::chrono::steady_clock::duration interval,
                                                     std::chrono::seconds keep);

}  // namespace vesk::server
