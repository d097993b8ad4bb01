#pragma once
// The monotonic clock of the background fetch (the pressure gate, the domain
// windows and the hedge timer) as a seam, so tests can drive time.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "platform/async/notify.hpp"

namespace vesk::purgatory::sync {

class SyncClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~SyncClock() = default;
  virtual time_point now() const = 0;
  // Returns once the ticket is notified or the deadline (by this clock) has
  // passed, or possibly earlier: callers re-check what they wait for and
  // take a new ticket. Without a deadline only the ticket ends the wait.
  virtual boost::asio::awaitable<void> wait(platform::async::Notify::Ticket& ticket,
                                            std::optional<time_point> deadline) = 0;
};

// std::chrono::steady_clock with the ticket's own deadline wait.
std::shared_ptr<SyncClock> steady_sync_clock();

}  // namespace vesk::purgatory::sync
