// Transient requests: the record of each open one, the operations that
// register, touch and release it, and the local watchdog that retires a
// request the relay never ended, so that a silent relay cannot keep the
// connection's slots forever.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <span>

#include "platform/base/log.hpp"
#include "platform/nostr/message.hpp"
#include "src/metrics/lifecycle.hpp"
#include "src/sync/connection/relay_connection.hpp"
#include "src/util/clock.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pn = platform::nostr;
namespace pp = platform::pool;
using Clock = std::chrono::steady_clock;

namespace {

// The relay's entry in the pool, or null when it has none.
std::shared_ptr<pp::Relay> pool_relay(const pp::Client& client, const std::string& url) {
  auto relay = client.relay(url);
  if (!relay) return nullptr;
  return *relay;
}

asio::awaitable<platform::Result<void>> send_close(const std::shared_ptr<pp::Relay>& relay, const std::string& id) {
  const pp::ClientMessage close = pn::ClientClose{id};
  co_return co_await relay->send_msg(close);
}

// Sleeps on the watchdog's own timer; false when the wait was cancelled.
asio::awaitable<bool> sleep_quietly(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace

void RelayConnection::hold_transient_req_permit(std::string subscription_id, HeldTransientPermits held) const {
  const std::uint64_t generation = held.generation;
  std::string id = subscription_id;
  {
    std::optional<HeldTransientPermits> replaced;
    std::lock_guard lk(s_->transient_mu);
    auto [it, inserted] = s_->transient_permits.try_emplace(std::move(subscription_id), std::move(held));
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = std::move(held);
    }
  }
  // The watchdog holds the connection weakly: a connection the program has
  // dropped has nothing left to close, and a pending watchdog must keep
  // neither it nor shutdown waiting.
  std::weak_ptr<Shared> weak = s_;
  auto url = relay_url_;
  auto tracker = health_tracker_;
  const auto delay = s_->env.timings.transient_req_watchdog_timeout;
  auto watchdog = [weak, url, tracker, id, generation, delay]() -> asio::awaitable<void> {
    if (!co_await sleep_quietly(delay)) co_return;
    auto shared = weak.lock();
    if (!shared) co_return;
    const RelayConnection conn(url, tracker, std::move(shared));
    std::string sub = id;
    co_await conn.expire_transient_request(std::move(sub), generation);
  };
  asio::co_spawn(s_->executor, std::move(watchdog), asio::detached);
}

void RelayConnection::record_transient_req_event(const std::string& subscription_id) const {
  std::lock_guard lk(s_->transient_mu);
  auto it = s_->transient_permits.find(subscription_id);
  if (it == s_->transient_permits.end()) return;
  auto& held = it->second;
  if (held.delivered_events != std::numeric_limits<std::uint64_t>::max()) ++held.delivered_events;
  held.last_event_at = Clock::now();
}

void RelayConnection::release_transient_req_permit(const std::string& subscription_id) const {
  std::optional<HeldTransientPermits> removed;
  std::lock_guard lk(s_->transient_mu);
  auto it = s_->transient_permits.find(subscription_id);
  if (it == s_->transient_permits.end()) return;
  removed = std::move(it->second);
  s_->transient_permits.erase(it);
}

bool RelayConnection::release_transient_req_permit_for_generation(const std::string& subscription_id,
                                                                  std::uint64_t generation) const {
  std::optional<HeldTransientPermits> removed;
  std::lock_guard lk(s_->transient_mu);
  auto it = s_->transient_permits.find(subscription_id);
  if (it == s_->transient_permits.end() || it->second.generation != generation) return false;
  // The tracker locks on its own and never calls back into the connection.
  health_tracker_->record_request_failure(relay_url_);
  removed = std::move(it->second);
  s_->transient_permits.erase(it);
  return true;
}

asio::awaitable<void> RelayConnection::close_and_release_transient_req_permit(std::string subscription_id) const {
  {
    std::lock_guard lk(s_->transient_mu);
    if (!s_->transient_permits.contains(subscription_id)) co_return;
  }
  if (auto relay = pool_relay(*s_->client, relay_url_)) {
    auto ignored = co_await send_close(relay, subscription_id);
    (void)ignored;
  }
  release_transient_req_permit(subscription_id);
}

asio::awaitable<void> RelayConnection::retire_subscription(std::string subscription_id) const {
  bool transient = false;
  {
    std::lock_guard lk(s_->transient_mu);
    transient = s_->transient_permits.contains(subscription_id);
  }
  if (transient) {
    if (auto relay = pool_relay(*s_->client, relay_url_)) {
      auto closed = co_await send_close(relay, subscription_id);
      if (!closed) {
        // Kept: the request may still be open at the relay; the watchdog or
        // the session's end frees the slot.
        VESK_LOG_DEBUG(kRelayConnectionTarget, "Failed to close retired transient subscription",
                       lg::field("relay", relay_url_), lg::field("subscription_id", subscription_id),
                       lg::field("error", closed.error().display()));
        co_return;
      }
    }
  }
  auto client = s_->client;
  std::string sub = subscription_id;
  auto unsubscribed = co_await client->unsubscribe(std::move(sub));
  if (!unsubscribed)
    VESK_LOG_DEBUG(kRelayConnectionTarget, "Failed to retire peer-closed subscription", lg::field("relay", relay_url_),
                   lg::field("sub_id", subscription_id), lg::field("error", unsubscribed.error().display()));
  release_transient_req_permit(subscription_id);
}

asio::awaitable<void> RelayConnection::expire_transient_request(std::string subscription_id,
                                                                std::uint64_t generation) const {
  TransientRequestClass request_class{};
  std::uint64_t delivered = 0;
  std::uint64_t open_seconds = 0;
  std::optional<std::uint64_t> idle_seconds;
  {
    std::lock_guard lk(s_->transient_mu);
    auto it = s_->transient_permits.find(subscription_id);
    // Ended in time, or the id belongs to another session now.
    if (it == s_->transient_permits.end() || it->second.generation != generation) co_return;
    const auto now = Clock::now();
    request_class = it->second.request_class;
    delivered = it->second.delivered_events;
    open_seconds = whole_seconds_since(now, it->second.opened_at);
    if (it->second.last_event_at) idle_seconds = whole_seconds_since(now, *it->second.last_event_at);
  }
  auto relay = pool_relay(*s_->client, relay_url_);
  if (!relay) co_return;
  const bool sdk_active = relay->has_subscription(subscription_id);
  const auto klass = transient_request_class_text(request_class);

  auto closed = co_await send_close(relay, subscription_id);
  if (!closed) {
    // The subscription may still be open at the relay: its slot stays.
    VESK_LOG_WARN(kRelayConnectionTarget, "Transient REQ watchdog could not send CLOSE; retaining subscription slot",
                  lg::field("relay", relay_url_), lg::field("sub_id", subscription_id),
                  lg::field("error", closed.error().display()));
    metrics::record_transient_req_watchdog(klass, "close_failed");
    co_return;
  }
  // A release by the event loop or the sync manager meanwhile wins.
  if (!release_transient_req_permit_for_generation(subscription_id, generation)) co_return;

  std::vector<lg::Field> fields;
  fields.push_back(lg::field("relay", relay_url_));
  fields.push_back(lg::field("sub_id", subscription_id));
  fields.push_back(lg::field("request_class", klass));
  fields.push_back(lg::field("sdk_subscription_active", sdk_active));
  fields.push_back(lg::field("delivered_events", delivered));
  fields.push_back(lg::field("open_seconds", open_seconds));
  if (idle_seconds) fields.push_back(lg::field("idle_seconds", *idle_seconds));
  lg::write(lg::Level::Warn, kRelayConnectionTarget, "Transient REQ watchdog retired timed-out request",
            std::span<const lg::Field>(fields));
  metrics::record_transient_req_watchdog(klass, "closed");

  std::optional<TimeoutSender> sender;
  {
    std::lock_guard lk(s_->timeout_mu);
    sender = s_->timeout_sender;
  }
  if (!sender) co_return;
  SubscriptionClosedNotification notice;
  notice.relay_url = relay_url_;
  notice.subscription_id = subscription_id;
  notice.message = "local request timeout";
  notice.generation = generation;
  notice.request_timeout = true;
  // Dropped when the sync manager's side is gone.
  auto sent = co_await sender->send(std::move(notice));
  (void)sent;
}

}  // namespace vesk::sync
