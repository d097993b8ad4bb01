#pragma once
// Relay creation: the main event database, the lifecycle stores and the
// repository locks, the write policy and the relay-server layer's relay with
// its connection limits.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "corvex/corvex.hpp"
#include "platform/base/error.hpp"
#include "platform/relay/relay.hpp"
#include "src/config/config.hpp"
#include "src/nostr/lifecycle/deletion/runtime.hpp"
#include "src/nostr/lifecycle/history.hpp"
#include "src/nostr/lifecycle/holding.hpp"
#include "src/nostr/lifecycle/repository_lifecycle_locks.hpp"
#include "src/nostr/lifecycle/tombstones.hpp"

namespace vesk::relay_server {

// The stores the relay works on. With the LMDB backend the lifecycle stores
// live in "tombstones", "holding" and "replaceable-history" under the relay
// data directory; with the memory backend they are in memory and no
// directory is created.
struct RelayStores {
  std::shared_ptr<corvex::Corvex> database;
  // Deletion requests and requests to vanish with their lifecycle records.
  std::shared_ptr<nostr::lifecycle::Tombstones> tombstones;
  // Copies of deleted events with their records; archives under the git
  // data directory.
  std::shared_ptr<nostr::lifecycle::HoldingStore> holding;
  // Versions of announcements and states that a newer one replaced.
  std::shared_ptr<nostr::lifecycle::ReplaceableHistoryStore> history;
  // Per-repository lifecycle locks, with lock files under the git data
  // directory except for the memory backend.
  std::shared_ptr<nostr::lifecycle::RepositoryLifecycleLocks> repository_lifecycle;
};

struct RelayRuntime {
  platform::relay::RelayHandle relay;
  std::shared_ptr<platform::relay::WritePolicy> write_policy;
  RelayStores stores;
  // Over the deletion service the policy was built with; none when there
  // is none.
  std::shared_ptr<nostr::lifecycle::deletion::DeletionRuntime> deletion;
};

// The relay's limits from the options; the remaining connection limits are
// fixed values.
platform::relay::RelayLimits relay_limits(const config::Config& config);

// Builds the write policy over the opened stores.
using PolicyFactory = std::function<std::shared_ptr<platform::relay::WritePolicy>(const RelayStores& stores)>;
// The deletion service the policy factory built, asked once the policy exists.
using DeletionServiceSource = std::function<std::shared_ptr<nostr::lifecycle::deletion::DeletionService>()>;

// Opens the main event database of `database_backend` (for LMDB the relay
// data directory, created when missing), then the lifecycle stores and the
// repository locks, and builds the relay over the main database with
// `policy` as its write-policy hook.
boost::asio::awaitable<platform::Result<RelayRuntime>> create_relay(
    const config::Config& config, std::shared_ptr<platform::relay::WritePolicy> policy);
// The same with a policy that needs the stores, and the deletion runtime
// over `deletion_service` with the holding store and the holding options.
boost::asio::awaitable<platform::Result<RelayRuntime>> create_relay(const config::Config& config,
                                                                    PolicyFactory make_policy,
                                                                    DeletionServiceSource deletion_service = {});

}  // namespace vesk::relay_server
