/*
 * Builds a relay connection with its shared state, and provides its disconnect, status check and
 * snapshots of the live set. Construction fills in a missing TLS context and transport, creates
 * the clients on top of them and sizes the slot semaphore. Copies of a connection point to the
 * same shared state, so a change to the live set or the timeout sender through one is seen by the
 * others. The URL and health tracker pointer belong to each copy.
 */
#include "src/sync/connection/relay_connection.hpp"

#include "platform/base/log.hpp"
#include "platform/pool/tls_client.hpp"
#include "platform/pool/websocket_transport.hpp"

namespace vesk::sync {

namespace lg = platform::log;
namespace pp = platform::pool;

std::string_view transient_request_class_text(TransientRequestClass c) {
  switch (c) {
    case TransientRequestClass::HistoricPage:
      return "historic_page";
    case TransientRequestClass::PaginationPage:
      return "pagination_page";
    case TransientRequestClass::PaginationVerification:
      return "pagination_verification";
    case TransientRequestClass::NegentropyHydration:
      return "negentropy_hydration";
    case TransientRequestClass::NegentropyRetry:
      return "negentropy_retry";
    case TransientRequestClass::NegentropyFallback:
      return "negentropy_fallback";
  }
  // Reached for a value outside the enumerators; leaving out a default case lets the compiler warn
  // when a new class is not handled.
  return "historic_page";
}

std::string RelayConnection::normalize_url(std::string_view url) {
  if (url.starts_with("wss://") || url.starts_with("ws://")) return std::string(url);
  return "wss://" + std::string(url);
}

RelayConnection RelayConnection::new_with_database(boost::asio::any_io_executor executor, std::string relay_url,
                                                   std::shared_ptr<corvex::Corvex> local_database,
                                                   std::optional<platform::nostr::Keys> keys,
                                                   bool enforce_outbound_policy, bool allow_non_global_targets,
                                                   RelayConnectionEnv env) {
  // TLS comes before the transport, which is built on it, and both before the move into Shared,
  // where env is const.
  if (!env.tls) env.tls = pp::TlsClientContext::create_default();
  if (!env.transport) env.transport = pp::WebSocketTransport::create_with(env.tls);
  auto s = std::make_shared<Shared>(std::move(env));
  pp::ClientConfig config;
  config.transport = s->env.transport;
  if (keys) {
    config.authenticator = std::make_shared<pp::SignerAuthenticator>(*keys);
    s->nip42_authenticator_enabled = true;
  }
  s->executor = executor;
  s->client = pp::Client::create(std::move(executor), std::move(config));
  s->http = pp::HttpClient::create(s->env.tls);
  s->local_database = std::move(local_database);
  s->enforce_outbound_policy = enforce_outbound_policy;
  s->outbound_policy.allow_non_global_targets = allow_non_global_targets;
  // Starts with 20 - 2 = 18 slots by default. No lock is needed, as no other holder of this state
  // exists yet.
  s->ledger.semaphore = std::make_shared<platform::async::Semaphore>(s->usable_slots.load());
  return RelayConnection(normalize_url(relay_url), RelayHealthTracker::with_defaults(), std::move(s));
}

// Replaces the pointer in this object alone; copies taken earlier keep their old tracker, so call
// it before cloning.
RelayConnection RelayConnection::with_health_tracker(std::shared_ptr<RelayHealthTracker> tracker) && {
  health_tracker_ = std::move(tracker);
  return std::move(*this);
}

void RelayConnection::set_timeout_sender(std::optional<TimeoutSender> sender) {
  std::optional<TimeoutSender> previous;
  {
    std::lock_guard lk(s_->timeout_mu);
    previous = std::exchange(s_->timeout_sender, std::move(sender));
  }
  // The previous sender is dropped outside the lock.
}

// Permits are released after the client has disconnected, so their slots are not handed out while
// that is still in progress.
boost::asio::awaitable<void> RelayConnection::disconnect() const {
  co_await s_->client->disconnect();
  clear_subscription_permits();
  VESK_LOG_DEBUG(kRelayConnectionTarget, "Disconnected from relay", lg::field("relay", relay_url_));
}

boost::asio::awaitable<bool> RelayConnection::is_connected() const {
  auto relay = s_->client->relay(relay_url_);
  // A failed lookup and an absent relay both count as not connected.
  co_return relay && *relay && (*relay)->status() == pp::RelayStatus::Connected;
}

std::vector<std::vector<platform::nostr::Filter>> RelayConnection::live_filter_groups() const {
  std::lock_guard lk(s_->live_mu);
  std::vector<std::vector<platform::nostr::Filter>> out;
  out.reserve(s_->live_permits.size());
  for (const auto& [id, held] : s_->live_permits) out.push_back(held.filters);
  return out;
}

// Ids and filters are copied under one lock, so each pair matches. The order is by id, from the
// map, and the result does not follow later changes.
std::vector<LiveGroup> RelayConnection::live_subscription_groups() const {
  std::lock_guard lk(s_->live_mu);
  std::vector<LiveGroup> out;
  out.reserve(s_->live_permits.size());
  for (const auto& [id, held] : s_->live_permits) out.push_back(LiveGroup{id, held.filters});
  return out;
}

}  // namespace vesk::sync
