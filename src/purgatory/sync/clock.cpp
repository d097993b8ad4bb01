/*
 * Reads std::chrono::steady_clock for the time and hands each wait to the ticket itself, with a
 * deadline when the caller gives one.
 */
#include "src/purgatory/sync/clock.hpp"

namespace vesk::purgatory::sync {

namespace {

class SteadySyncClock final : public SyncClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> wait(platform::async::Notify::Ticket& ticket,
                                    std::optional<time_point> deadline) override {
    if (deadline) {
      co_await ticket.wait_until(*deadline);
    } else {
      co_await ticket.wait();
    }
  }
};

}  // namespace

std::shared_ptr<SyncClock> steady_sync_clock() {
  // Built on the first call and then shared; the clock holds no state.
  static const std::shared_ptr<SyncClock> clock = std::make_shared<SteadySyncClock>();
  return clock;
}

}  // namespace vesk::purgatory::sync
