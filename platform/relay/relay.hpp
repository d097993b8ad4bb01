#pragma once
// The relay-server layer: serves NIP-01 (with NIP-45 COUNT and NIP-77
// negentropy) on message transports, stores through the event database and
// asks the write policy about every client event.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "corvex/corvex.hpp"
#include "platform/nostr/event.hpp"
#include "platform/relay/error.hpp"
#include "platform/relay/limits.hpp"
#include "platform/relay/subscription_index.hpp"
#include "platform/relay/transport.hpp"
#include "platform/relay/websocket_stream.hpp"
#include "platform/relay/write_policy.hpp"

namespace platform::relay {

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // The policy is required: there is no default admission.
  static std::shared_ptr<Relay> create(std::shared_ptr<corvex::Corvex> database,
                                       std::shared_ptr<WritePolicy> policy, RelayLimits limits = {});

  // Takes over an accepted WebSocket (handshake done) and serves it until it
  // ends. `client` is the sender address given to the write policy.
  asio::awaitable<RelayResult<void>> take_connection(WebSocketStream ws, asio::ip::tcp::endpoint client);
  // The same over any transport (the private-mode bridge, which carries a
  // client, or the in-process pipe of an internal subscriber).
  asio::awaitable<RelayResult<void>> serve(std::unique_ptr<MessageTransport> transport,
                                           asio::ip::tcp::endpoint client,
                                           SessionOrigin origin = SessionOrigin::Client);

  // Verifies the event, saves it through the database and, when it was
  // stored, hands it to live subscriptions. Bypasses the write policy.
  asio::awaitable<RelayResult<corvex::SaveEventStatus>> add_event(const nostr::Event& event);

  // Hands a copy of the event to every matching live subscription; true when
  // at least one took it. Never waits, so it may be called from inside
  // WritePolicy::admit_event.
  bool broadcast(const nostr::Event& event);
  // The same for a run of events, in their order: each subscription takes
  // its share under one lock and with one hand-over to its writer.
  void broadcast_all(const std::vector<const nostr::Event*>& events);

  const RelayLimits& limits() const { return limits_; }
  const std::shared_ptr<corvex::Corvex>& database() const { return database_; }
  WritePolicy& policy() const { return *policy_; }
  // Client sessions open now (internal ones are not counted).
  std::size_t connection_count() const { return connections_.load(); }

 private:
  friend class Session;

  Relay(std::shared_ptr<corvex::Corvex> database, std::shared_ptr<WritePolicy> policy, RelayLimits limits);

  std::shared_ptr<corvex::Corvex> database_;
  std::shared_ptr<WritePolicy> policy_;
  RelayLimits limits_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::uint64_t> next_session_{1};
  mutable std::shared_mutex subs_mu_;
  SubscriptionIndex subscriptions_;  // guarded by subs_mu_
};

using RelayHandle = std::shared_ptr<Relay>;

}  // namespace platform::relay
