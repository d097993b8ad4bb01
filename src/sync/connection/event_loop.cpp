// The session event loop: what the relay says becomes one stream of
// RelayEvent items for the sync manager's event processor, and the
// connection's admission state follows the relay's closures, limits and
// notices. A companion task on its own copy of the notifications does the
// subscription housekeeping, so that a slow processor never delays the
// release of a slot.
#include <fmt/format.h>

#include "platform/async/task_group.hpp"
#include "platform/base/log.hpp"
#include "src/sync/connection/relay_connection.hpp"
#include "src/sync/support/message_classifiers.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pp = platform::pool;
using Clock = std::chrono::steady_clock;

namespace {

// NOTICE words that mean the relay did not understand a NIP-77 message.
bool is_negentropy_notice(std::string_view text) {
  return text.find("envelope") != std::string_view::npos || text.find("NEG-") != std::string_view::npos ||
         text.find("negentropy") != std::string_view::npos;
}

// The refusals that pause the relay for its policy: not a filter the relay
// cannot take, which a smaller request may still pass.
bool pauses_for_policy(std::string_view text) {
  auto category = policy_refusal(text);
  return category == PolicyRefusalCategory::MembershipRequired || category == PolicyRefusalCategory::Restricted ||
         category == PolicyRefusalCategory::Blocked;
}

}  // namespace

asio::awaitable<void> RelayConnection::run_event_loop(platform::async::Sender<RelayEvent> sender) const {
  auto found = s_->client->relay(relay_url_);
  if (!found) {
    VESK_LOG_ERROR(kRelayConnectionTarget, "Failed to get relay from client", lg::field("relay", relay_url_),
                   lg::field("error", found.error().display()));
    co_return;
  }
  if (!*found) {
    VESK_LOG_ERROR(kRelayConnectionTarget, "Relay not found in client", lg::field("relay", relay_url_));
    co_return;
  }
  std::shared_ptr<pp::Relay> relay = std::move(*found);
  pp::NotificationStream stream = relay->notifications();
  platform::async::TaskGroup companion(co_await asio::this_coro::executor);
  {
    const RelayConnection conn = *this;
    auto housekeeping = [conn, b = relay->notifications()]() mutable -> asio::awaitable<void> {
      co_await conn.run_event_loop_companion(std::move(b));
    };
    companion.spawn("relay event loop companion", std::move(housekeeping));
  }
  VESK_LOG_DEBUG(kRelayConnectionTarget, "Starting event loop with relay-level notifications",
                 lg::field("relay", relay_url_));

  for (;;) {
    auto next = co_await stream.next();
    if (!next) break;
    pp::Notification& n = *next;
    if (auto* ev = std::get_if<pp::Notification::Event>(&n.value)) {
      const auto received_at = Clock::now();
      record_transient_req_event(ev->subscription_id);
      VESK_LOG_TRACE(kRelayConnectionTarget, "Received event", lg::field("relay", relay_url_),
                     lg::field("event_id", ev->event->id.hex()), lg::field("sub_id", ev->subscription_id));
      RelayEvent item{RelayEvent::Event{std::move(ev->subscription_id), received_at, std::move(ev->event)}};
      auto sent = co_await sender.send(std::move(item));
      if (!sent) {
        VESK_LOG_DEBUG(kRelayConnectionTarget, "Event sender closed, stopping event loop",
                       lg::field("relay", relay_url_));
        break;
      }
      continue;
    }
    if (auto* st = std::get_if<pp::Notification::Status>(&n.value)) {
      if (st->status == pp::RelayStatus::Disconnected) {
        VESK_LOG_INFO(kRelayConnectionTarget, "Relay disconnected (detected via RelayNotification)",
                      lg::field("relay", relay_url_));
        break;
      }
      if (st->status == pp::RelayStatus::Terminated) {
        VESK_LOG_INFO(kRelayConnectionTarget, "Relay terminated (detected via RelayNotification)",
                      lg::field("relay", relay_url_));
        break;
      }
      VESK_LOG_TRACE(kRelayConnectionTarget, "Relay status changed", lg::field("relay", relay_url_),
                     lg::field("status", pp::status_name(st->status)));
      continue;
    }
    if (std::holds_alternative<pp::Notification::Authenticated>(n.value)) {
      VESK_LOG_DEBUG(kRelayConnectionTarget, "Authenticated to relay (NIP-42)", lg::field("relay", relay_url_));
      continue;
    }
    if (std::holds_alternative<pp::Notification::AuthenticationFailed>(n.value)) {
      VESK_LOG_WARN(kRelayConnectionTarget, "Authentication failed to relay (NIP-42)", lg::field("relay", relay_url_));
      continue;
    }
    auto* m = std::get_if<pp::Notification::Message>(&n.value);
    if (!m) continue;
    if (auto* eose = std::get_if<pp::RelayEose>(&m->message)) {
      const auto received_at = Clock::now();
      VESK_LOG_DEBUG(kRelayConnectionTarget, "Received EOSE", lg::field("relay", relay_url_),
                     lg::field("sub_id", eose->subscription_id));
      RelayEvent item{RelayEvent::Eose{std::move(eose->subscription_id), received_at}};
      auto sent = co_await sender.send(std::move(item));
      if (!sent) {
        VESK_LOG_DEBUG(kRelayConnectionTarget, "Event sender closed, stopping event loop",
                       lg::field("relay", relay_url_));
        break;
      }
    } else if (auto* notice = std::get_if<pp::RelayNotice>(&m->message)) {
      if (is_negentropy_notice(notice->message)) {
        if (mark_negentropy_unsupported_and_should_log()) {
          VESK_LOG_INFO(kRelayConnectionTarget, "Relay does not support NIP-77; using REQ+EOSE",
                        lg::field("relay", relay_url_), lg::field("notice", relay_text_for_log(notice->message)));
        } else {
          VESK_LOG_DEBUG(kRelayConnectionTarget, "Relay repeated its NIP-77 unsupported notice",
                         lg::field("relay", relay_url_), lg::field("notice", relay_text_for_log(notice->message)));
        }
      } else {
        VESK_LOG_DEBUG(kRelayConnectionTarget, "Received NOTICE", lg::field("relay", relay_url_),
                       lg::field("message", relay_text_for_log(notice->message)));
      }
      RelayEvent item{RelayEvent::Notice{std::move(notice->message)}};
      auto sent = co_await sender.send(std::move(item));
      (void)sent;  // an undelivered notice does not end the session
    } else if (auto* closed = std::get_if<pp::RelayClosed>(&m->message)) {
      std::optional<ReleasedLive> live;
      if (nip42_authenticator_enabled() && is_auth_required_message(closed->message)) {
        // The slot stays for the retry after authentication.
        std::lock_guard lk(s_->live_mu);
        if (auto it = s_->live_permits.find(closed->subscription_id); it != s_->live_permits.end())
          live = ReleasedLive{it->second.permit.generation, it->second.filters.size()};
      } else {
        live = release_live_req_permit(closed->subscription_id);
      }
      if (auto limit = record_subscription_byte_limit(closed->message))
        VESK_LOG_WARN(kRelayConnectionTarget, "Learned remote cumulative subscription-state limit",
                      lg::field("relay", relay_url_), lg::field("limit", *limit));
      const auto level = is_rate_limit_message(closed->message) ? lg::Level::Debug : lg::Level::Info;
      VESK_LOG(level, kRelayConnectionTarget, "Relay closed subscription", lg::field("relay", relay_url_),
               lg::field("message", relay_text_for_log(closed->message)));
      RelayEvent::Closed c;
      if (live) {
        c.live_generation = live->generation;
        c.live_filter_count = live->filter_count;
      }
      c.subscription_id = std::move(closed->subscription_id);
      c.message = std::move(closed->message);
      RelayEvent item{std::move(c)};
      auto sent = co_await sender.send(std::move(item));
      (void)sent;  // an undelivered closure does not end the session
    }
  }

  companion.abort_all();
  co_await companion.join();
  clear_subscription_permits();
  VESK_LOG_DEBUG(kRelayConnectionTarget, "Notification stream ended, event loop terminated",
                 lg::field("relay", relay_url_));
}

asio::awaitable<void> RelayConnection::run_event_loop_companion(pp::NotificationStream stream) const {
  for (;;) {
    auto next = co_await stream.next();
    if (!next) co_return;
    if (auto* st = std::get_if<pp::Notification::Status>(&next->value)) {
      if (st->status == pp::RelayStatus::Disconnected || st->status == pp::RelayStatus::Terminated) {
        clear_subscription_permits();
        co_return;
      }
      continue;
    }
    auto* m = std::get_if<pp::Notification::Message>(&next->value);
    if (!m) continue;
    if (auto* eose = std::get_if<pp::RelayEose>(&m->message)) {
      std::string id = eose->subscription_id;
      co_await close_and_release_transient_req_permit(std::move(id));
    } else if (auto* notice = std::get_if<pp::RelayNotice>(&m->message)) {
      record_subscription_rate_limit(notice->message);
    } else if (auto* closed = std::get_if<pp::RelayClosed>(&m->message)) {
      record_subscription_rate_limit(closed->message);
      const bool auth_required = is_auth_required_message(closed->message);
      if (!auth_required && pauses_for_policy(closed->message)) health_tracker_->record_policy_refusal(relay_url_);
      // With keys the subscription waits for the retry after authentication.
      if (nip42_authenticator_enabled() && auth_required) continue;
      std::string id = closed->subscription_id;
      co_await retire_subscription(std::move(id));
    }
  }
}

}  // namespace vesk::sync
