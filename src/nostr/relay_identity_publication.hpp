#pragma once
// Offering the relay owner's identity events to the configured user-index
// relays: first ask them whether they hold an owner identity of the same
// kind (then that one is adopted into the local store instead), then deliver
// what remains to each relay until it has stored it, already held it, or
// refused it for good, with exponential back-off between passes. Never in
// private mode.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "platform/async/task_group.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/pool/transport.hpp"
#include "platform/relay/relay.hpp"
#include "src/config/config.hpp"
#include "src/nostr/lifecycle/deletion_gate.hpp"
#include "src/nostr/relay_identity.hpp"

namespace vesk::nostr::relay_identity {

// 60 s and 900 s; 200 ms and 2 s while VESK_TEST is exactly "1" (read at
// every call).
std::chrono::milliseconds index_retry_initial_interval();
std::chrono::milliseconds index_retry_max_interval();
// The wait before the next pass: twice the last one, within the two bounds.
std::chrono::milliseconds next_retry_delay(std::chrono::milliseconds last);

// How one refusal of a user-index relay settles an event on that relay.
enum class RefusalOutcome {
  AlreadyStored,  // "duplicate"
  Permanent,      // "pow", "blocked", "invalid", "unsupported", "restricted"
  Retry,          // anything else, also no prefix
};
RefusalOutcome classify_refusal(std::string_view message);

struct PublicationTask {
  IdentityPublicationPlan plan;
  std::set<std::string> relays;  // validated, deduplicated
  platform::nostr::Keys keys;
  platform::relay::RelayHandle local_relay;
  std::shared_ptr<lifecycle::DeletionGate> gate;  // null: nothing is tombstoned
  // Null: WebSocket over TCP/TLS.
  std::shared_ptr<platform::pool::Transport> transport;
};

// The task body; ends by itself once nothing is left to deliver.
boost::asio::awaitable<void> publish_to_user_indexes(PublicationTask task);

// Starts the publication in `tasks` unless private mode is on, the plan is
// empty, no valid user-index relay is configured or the owner key cannot be
// had; true when it started.
bool spawn_user_index_publication(const config::Config& config, IdentityPublicationPlan plan,
                                  platform::relay::RelayHandle local_relay,
                                  std::shared_ptr<lifecycle::DeletionGate> gate, platform::async::TaskGroup& tasks);

}  // namespace vesk::nostr::relay_identity
