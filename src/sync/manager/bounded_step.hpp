#pragma once
// A relay operation awaited while the sync manager's mutex is held (a CLOSE,
// a REQ, an unsubscribe, a disconnect, a connection check) must not stall
// the whole engine behind one peer that stopped answering. Each such step
// runs here in a task of its own with one deadline; when the deadline passes
// first the step counts as failed (a warning names it), the manager goes
// on, and the task finishes in the background.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace vesk::sync {

// 10 s; 2 s when VESK_TEST is exactly "1".
std::chrono::milliseconds manager_step_limit();

using BoundedWork = std::function<boost::asio::awaitable<void>()>;

// True when `work` finished within `limit` (manager_step_limit() when
// absent); false after warning "Relay operation timed out under the sync
// manager lock" (fields step, relay, timeout_ms).
boost::asio::awaitable<bool> run_bounded_step(std::string_view step, std::string_view relay, BoundedWork work,
                                              std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The same for a step with a value: `out` holds it when the step finished.
template <class T>
boost::asio::awaitable<bool> run_bounded_value(std::string_view step, std::string_view relay,
                                               std::function<boost::asio::awaitable<T>()> work, std::optional<T>& out,
                                               std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  struct Slot {
    std::mutex mu;
    std::optional<T> value;  // guarded by mu
  };
  auto slot = std::make_shared<Slot>();
  BoundedWork wrapped = [slot, work = std::move(work)]() -> boost::asio::awaitable<void> {
    auto value = co_await work();
    std::lock_guard lk(slot->mu);
    slot->value.emplace(std::move(value));
  };
  const bool finished = co_await run_bounded_step(step, relay, std::move(wrapped), limit);
  if (finished) {
    std::lock_guard lk(slot->mu);
    out = std::move(slot->value);
  }
  co_return finished && out.has_value();
}

}  // namespace vesk::sync
