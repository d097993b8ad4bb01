// One-shot fetches: the stored events of one filter until the relay's end
// of stored events, within the caller's time limit and the connection's
// admission rules. A fetch that stops early drops its event stream, which
// closes the subscription at the relay, so that no abandoned fetch keeps a
// subscription of the relay's limit.
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <set>

#include "platform/base/log.hpp"
#include "platform/nostr/builder.hpp"
#include "src/sync/connection/relay_connection.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pn = platform::nostr;
namespace pp = platform::pool;
using Clock = std::chrono::steady_clock;
using platform::fail;
using platform::Result;

namespace {

constexpr std::string_view kDisconnected = "relay disconnected before EOSE";
constexpr std::string_view kTimedOut = "timed out before complete EOSE";

bool ends_session(pp::RelayStatus status) {
  return status == pp::RelayStatus::Disconnected || status == pp::RelayStatus::Terminated ||
         status == pp::RelayStatus::Banned || status == pp::RelayStatus::Shutdown;
}

}  // namespace

asio::awaitable<Result<std::vector<pn::Event>>> RelayConnection::fetch_events(pn::Filter filter,
                                                                              std::chrono::milliseconds timeout) const {
  auto s = s_;
  const auto deadline = Clock::now() + timeout;
  auto admitted = co_await await_background_query_admission(
      "Control-plane query deferred: live subscriptions consume the usable budget", "transient query");
  if (!admitted) co_return fail(std::move(admitted).error());
  // Declared in reverse order of their release: the notification stream
  // goes first, then the relay handle, the slot and the permit.
  auto permit = co_await s->transient_request_semaphore.acquire();
  if (!permit) co_return fail(fmt::format("Transient permits closed for {}", relay_url_));
  auto slot = co_await acquire_subscription_slots(1);
  if (!slot) co_return fail(std::move(slot).error());
  auto relay = s->client->relay(relay_url_);
  if (!relay)
    co_return fail(fmt::format("Failed to fetch events from {}: failed to resolve relay: {}", relay_url_,
                               relay.error().display()));
  if (!*relay) co_return fail(fmt::format("Failed to fetch events from {}: relay is not registered", relay_url_));
  if (auto current = ensure_current_session(*slot); !current) co_return fail(std::move(current).error());

  // Subscribed before the REQ leaves, so that its EOSE cannot be missed.
  std::string subscription_id = pn::random_hex32();
  auto notifications = (*relay)->notifications();
  auto collected = co_await collect_fetch(*relay, notifications, std::move(filter), std::move(subscription_id),
                                          deadline);
  if (!collected)
    co_return fail(fmt::format("Failed to fetch events from {}: {}", relay_url_, collected.error().display()));
  co_return std::move(*collected);
}

asio::awaitable<Result<std::vector<pn::Event>>> RelayConnection::collect_fetch(
    std::shared_ptr<pp::Relay> relay, pp::NotificationStream& notifications, pn::Filter filter,
    std::string subscription_id, Clock::time_point deadline) const {
  if (auto admitted = ensure_query_admitted(); !admitted) co_return fail(std::move(admitted).error());
  std::vector<pn::Filter> filters(1, std::move(filter));
  auto opened = co_await relay->stream_events(std::move(filters), subscription_id);
  if (!opened) co_return fail(std::move(opened).error());
  // Dropped on every way out; before its end that closes the subscription
  // at the relay.
  pp::EventStream events = std::move(*opened);

  // Both sources wake one signal; each is drained before it is waited on,
  // so nothing is missed and nothing is lost to a race.
  auto waker = std::make_shared<pp::detail::Signal>(co_await asio::this_coro::executor);
  events.set_waker(waker);
  notifications.set_waker(waker);
  std::set<pn::Event, pn::EventOrder> found;
  bool stream_ended = false;
  bool eose_seen = false;
  for (;;) {
    while (!stream_ended) {
      auto item = events.try_next();
      if (!item) break;
      if (!*item) {
        // The pool fails the stream when the session ends; that is the
        // disconnection, whatever the stream's own text says.
        if (!eose_seen && relay->status() != pp::RelayStatus::Connected) co_return fail(std::string(kDisconnected));
        co_return fail(std::move(*item).error());
      }
      if (!**item) {
        stream_ended = true;
        break;
      }
      const pn::Event& event = ****item;
      if (found.contains(event)) continue;
      if (found.size() >= FETCH_EVENTS_MAX_EVENTS) co_return fail("too many fetched events");
      found.insert(event);
    }
    while (!eose_seen) {
      auto n = notifications.try_next();
      if (!n) {
        if (notifications.ended()) co_return fail(std::string(kDisconnected));
        break;
      }
      if (auto* m = std::get_if<pp::Notification::Message>(&n->value)) {
        if (auto* eose = std::get_if<pp::RelayEose>(&m->message); eose && eose->subscription_id == subscription_id)
          eose_seen = true;
      } else if (auto* st = std::get_if<pp::Notification::Status>(&n->value)) {
        if (ends_session(st->status)) co_return fail(std::string(kDisconnected));
      } else if (std::holds_alternative<pp::Notification::Shutdown>(n->value)) {
        co_return fail(std::string(kDisconnected));
      }
    }
    if (eose_seen && stream_ended) break;
    if (Clock::now() >= deadline) co_return fail(std::string(kTimedOut), platform::ErrorKind::Timeout);
    auto woke = co_await waker->wait_until(deadline);
    (void)woke;  // the deadline is checked above
  }
  co_return std::vector<pn::Event>(found.begin(), found.end());
}

}  // namespace vesk::sync
