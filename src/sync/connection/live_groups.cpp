// Opening REQs within the connection's budget: one live subscription or
// transient request, a set of live groups all or nothing, the replacement of
// the whole live set with its restoration on failure, and the operations
// that close subscriptions wholesale.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

#include "platform/base/log.hpp"
#include "platform/nostr/builder.hpp"
#include "src/sync/connection/relay_connection.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pn = platform::nostr;
namespace pp = platform::pool;
using platform::fail;
using platform::Result;

namespace {

std::string filters_debug(const std::vector<pn::Filter>& filters) {
  std::vector<std::string> texts;
  texts.reserve(filters.size());
  for (const auto& f : filters) texts.push_back(f.to_json());
  return fmt::format("[{}]", fmt::join(texts, ", "));
}

asio::awaitable<void> yield_once() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<HeldTransientPermits>> RelayConnection::acquire_transient_permits(
    TransientRequestClass request_class) const {
  auto s = s_;
  std::optional<platform::async::Semaphore::Permit> gate;
  if (remote_subscription_byte_limit()) {
    // Under a known byte limit one transient request at a time.
    auto permit = co_await s->transient_byte_limit_gate.acquire();
    gate = std::move(permit);
  }
  SessionPermit slot;
  platform::async::Semaphore::Permit transient;
  for (;;) {
    auto got = co_await acquire_subscription_slots(1);
    if (!got) co_return fail(std::move(got).error());
    if (auto free = s->transient_request_semaphore.try_acquire()) {
      slot = std::move(*got);
      transient = std::move(*free);
      break;
    }
    // No slot is held while waiting for a transient permit, so waiting
    // transient requests never keep slots from live subscriptions.
    got->permit.release();
    auto waited = co_await s->transient_request_semaphore.acquire();
    auto again = try_acquire_subscription_slot();
    if (again) {
      slot = std::move(*again);
      transient = std::move(waited);
      break;
    }
    waited.release();
    co_await yield_once();
  }
  HeldTransientPermits held;
  held.transient_permit = std::move(transient);
  held.slot_permit = std::move(slot.permit);
  held.byte_limit_permit = std::move(gate);
  held.generation = slot.generation;
  held.request_class = request_class;
  held.opened_at = std::chrono::steady_clock::now();
  co_return held;
}

asio::awaitable<Result<std::string>> RelayConnection::subscribe_filters_with_live_permit(
    Filters filters, std::optional<std::string> subscription_id, std::optional<SessionPermit> live_permit,
    std::optional<TransientRequestClass> request_class) const {
  if (filters.empty()) co_return fail("Cannot subscribe with an empty filter set");
  const bool transient = request_class.has_value();
  VESK_LOG_DEBUG(kRelayConnectionTarget, "subscribe_filters called", lg::field("relay", relay_url_),
                 lg::field("filter_count", filters.size()), lg::field("filters", filters_debug(filters)),
                 lg::field("auto_close", transient));
  auto started = co_await await_query_start();
  if (!started) co_return fail(std::move(started).error());
  if (transient) co_await await_background_query_start();

  std::optional<SessionPermit> live;
  std::optional<HeldTransientPermits> held;
  if (!transient) {
    if (live_permit) {
      live = std::move(live_permit);
    } else {
      auto slot = try_acquire_subscription_slot();
      if (!slot) {
        VESK_LOG_WARN(kRelayConnectionTarget, "Live subscription deferred: per-connection budget exhausted",
                      lg::field("relay", relay_url_));
        co_return fail(fmt::format("Live subscription budget exhausted for {}", relay_url_));
      }
      live = std::move(*slot);
    }
  } else {
    live_permit.reset();
    if (historic_capacity_consumed_by_live()) {
      VESK_LOG_WARN(kRelayConnectionTarget, "Historic REQ deferred: live subscriptions consume the usable budget",
                    lg::field("relay", relay_url_));
      co_return fail(fmt::format("No historic subscription capacity for {}", relay_url_));
    }
    auto permits = co_await acquire_transient_permits(*request_class);
    if (!permits) co_return fail(std::move(permits).error());
    held = std::move(*permits);
  }

  // The session may have changed, or the relay been paused, while waiting.
  auto current = live ? ensure_current_session(*live) : ensure_current_generation(held->generation);
  if (!current) co_return fail(std::move(current).error());
  if (auto admitted = ensure_query_admitted(); !admitted) co_return fail(std::move(admitted).error());

  Filters sent = filters;
  std::optional<std::string> id;
  std::optional<pp::AutoCloseOptions> auto_close;
  // The id is chosen here and its slot registered before the REQ leaves: a
  // relay may answer with CLOSED before the send returns, and the session
  // event loop must find the subscription to free its slot.
  // Live ids are always fresh; a transient id is the caller's or a fresh one.
  id = (transient && subscription_id) ? std::move(*subscription_id) : pn::random_hex32();
  if (!transient) {
    hold_live_req_permit(*id, HeldLiveSubscription{std::move(sent), std::move(*live)});
  } else {
    pp::AutoCloseOptions options;
    options.on_eose = true;
    options.timeout = s_->env.timings.transient_req_auto_close_timeout;
    auto_close = options;
    // Registered before the REQ leaves, so its watchdog covers a relay that
    // never answers.
    hold_transient_req_permit(*id, std::move(*held));
  }
  auto client = s_->client;
  std::optional<std::string> id_arg = id;
  auto outcome = co_await client->subscribe(std::move(filters), std::move(id_arg), std::move(auto_close));
  if (!outcome || !outcome->failed.empty()) {
    if (transient) {
      release_transient_req_permit(*id);
    } else {
      release_live_req_permit(*id);
    }
    std::string reason;
    if (!outcome) {
      reason = outcome.error().display();
    } else {
      std::vector<std::string> reasons;
      for (const auto& [url, why] : outcome->failed) reasons.push_back(why);
      reason = fmt::format("{}", fmt::join(reasons, "; "));
    }
    co_return fail(fmt::format("Failed to subscribe on {}: {}", relay_url_, reason));
  }
  VESK_LOG_DEBUG(kRelayConnectionTarget, "subscribe_filters succeeded", lg::field("relay", relay_url_),
                 lg::field("subscription_id", outcome->subscription_id));
  co_return std::move(outcome->subscription_id);
}

asio::awaitable<Result<std::string>> RelayConnection::subscribe_filters_with_id(
    std::string subscription_id, Filters filters, std::optional<TransientRequestClass> request_class) const {
  std::optional<std::string> id = std::move(subscription_id);
  co_return co_await subscribe_filters_with_live_permit(std::move(filters), std::move(id), std::nullopt,
                                                        request_class);
}

asio::awaitable<Result<std::vector<std::string>>> RelayConnection::subscribe_live_filter_groups_with(
    std::vector<Filters> groups, GroupSubscriber subscribe) const {
  const std::size_t n = groups.size();
  if (n > std::numeric_limits<std::uint32_t>::max()) co_return fail("Too many live filter groups to reserve");
  const auto exceeds = [&] {
    VESK_LOG_WARN(kRelayConnectionTarget, "Live coverage does not fit the per-connection budget; deferring historic work",
                  lg::field("relay", relay_url_), lg::field("requested_live_slots", n));
    return fail(fmt::format("Live subscription set exceeds budget for {}", relay_url_));
  };
  if (!can_admit_live_slots(n)) co_return exceeds();
  std::vector<std::string> ids;
  if (n == 0) co_return ids;

  // The live check above cannot see the slots transient requests hold, and
  // those may stay taken until their watchdog: the wait for all n is
  // bounded, and running out of it is the same deferral.
  auto reserved = co_await acquire_subscription_slots_within(static_cast<std::uint32_t>(n),
                                                             s_->env.timings.live_reservation_wait);
  if (!reserved) {
    if (reserved.error().kind() == platform::ErrorKind::Timeout) co_return exceeds();
    co_return fail(std::move(reserved).error());
  }
  SessionPermit reservation = std::move(*reserved);
  const auto roll_back = [this, &ids, &reservation]() -> asio::awaitable<void> {
    reservation.permit.release();
    std::vector<std::string> opened = ids;
    co_await close_and_release_live_req_permits(std::move(opened));
  };
  for (auto& group : groups) {
    if (auto current = ensure_current_session(reservation); !current) {
      co_await roll_back();
      co_return fail(std::move(current).error());
    }
    // The reservation keeps one slot per group not yet subscribed.
    auto one = reservation.permit.split(1);
    SessionPermit permit{std::move(*one), reservation.generation};
    auto opened = co_await subscribe(std::move(group), std::move(permit));
    if (!opened) {
      co_await roll_back();
      co_return fail(std::move(opened).error());
    }
    ids.push_back(std::move(*opened));
  }
  co_return ids;
}

RelayConnection::GroupSubscriber RelayConnection::live_group_subscriber() const {
  const RelayConnection conn = *this;
  return [conn](Filters filters, SessionPermit permit) -> asio::awaitable<Result<std::string>> {
    std::optional<SessionPermit> held = std::move(permit);
    co_return co_await conn.subscribe_filters_with_live_permit(std::move(filters), std::nullopt, std::move(held),
                                                              std::nullopt);
  };
}

asio::awaitable<Result<std::vector<std::string>>> RelayConnection::subscribe_live_filter_groups(
    std::vector<Filters> groups) const {
  GroupSubscriber subscribe = live_group_subscriber();
  co_return co_await subscribe_live_filter_groups_with(std::move(groups), std::move(subscribe));
}

asio::awaitable<Result<std::vector<std::string>>> RelayConnection::replace_live_filter_groups_with(
    std::vector<Filters> groups, GroupSubscriber subscribe) const {
  auto previous = live_filter_groups();
  std::vector<std::string> ids;
  {
    std::lock_guard lk(s_->live_mu);
    for (const auto& [id, held] : s_->live_permits) ids.push_back(id);
  }
  for (const auto& id : ids) {
    std::string sub = id;
    co_await unsubscribe_live(std::move(sub));
    release_live_req_permit(id);
  }
  GroupSubscriber for_new = subscribe;
  auto opened = co_await subscribe_live_filter_groups_with(std::move(groups), std::move(for_new));
  if (opened) co_return opened;
  const std::string first = opened.error().display();
  auto restored = co_await subscribe_live_filter_groups_with(std::move(previous), std::move(subscribe));
  if (restored) co_return fail(fmt::format("Live replacement failed; previous coverage restored: {}", first));
  co_return fail(fmt::format("Live replacement failed ({}); previous coverage restoration failed ({})", first,
                             restored.error().display()));
}

asio::awaitable<Result<std::vector<std::string>>> RelayConnection::replace_live_filter_groups(
    std::vector<Filters> groups) const {
  GroupSubscriber subscribe = live_group_subscriber();
  co_return co_await replace_live_filter_groups_with(std::move(groups), std::move(subscribe));
}

asio::awaitable<void> RelayConnection::unsubscribe_live(std::string subscription_id) const {
  auto client = s_->client;
  std::string sub = subscription_id;
  auto closed = co_await client->unsubscribe(std::move(sub));
  if (!closed)
    VESK_LOG_DEBUG(kRelayConnectionTarget, "Failed to close live subscription", lg::field("relay", relay_url_),
                   lg::field("sub_id", subscription_id), lg::field("error", closed.error().display()));
}

asio::awaitable<void> RelayConnection::unsubscribe_all() const {
  auto client = s_->client;
  auto closed = co_await client->unsubscribe_all();
  if (!closed)
    VESK_LOG_DEBUG(kRelayConnectionTarget, "Failed to close every subscription of the connection",
                   lg::field("relay", relay_url_), lg::field("error", closed.error().display()));
  clear_subscription_permits();
}

asio::awaitable<Result<void>> RelayConnection::retire_auth_refused_subscription(std::string subscription_id) const {
  release_transient_req_permit(subscription_id);
  release_live_req_permit(subscription_id);
  auto client = s_->client;
  co_return co_await client->unsubscribe(std::move(subscription_id));
}

}  // namespace vesk::sync
