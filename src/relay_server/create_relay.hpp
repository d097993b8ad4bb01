#pragma once
// Relay creation: the main event database, the write policy and the
// relay-server layer's relay with its connection limits.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "corvex/corvex.hpp"
#include "platform/base/error.hpp"
#include "platform/relay/relay.hpp"
#include "src/config/config.hpp"
#include "src/nostr/lifecycle/repository_lifecycle_locks.hpp"

namespace vesk::relay_server {

// The stores the relay works on. The lifecycle stores (tombstones, held
// deleted events, replaceable history) and the repository locks join the
// main database here when they are built.
struct RelayStores {
  std::shared_ptr<corvex::Corvex> database;
  // Per-repository lifecycle locks, with lock files under the git data
  // directory except for the memory backend.
  std::shared_ptr<nostr::lifecycle::RepositoryLifecycleLocks> repository_lifecycle;
};

struct RelayRuntime {
  platform::relay::RelayHandle relay;
  std::shared_ptr<platform::relay::WritePolicy> write_policy;
  RelayStores stores;
};

// The relay's limits from the options; the remaining connection limits are
// fixed values.
platform::relay::RelayLimits relay_limits(const config::Config& config);

// Builds the write policy over the opened main event database.
using PolicyFactory =
    std::function<std::shared_ptr<platform::relay::WritePolicy>(const std::shared_ptr<corvex::Corvex>& database)>;

// Opens the main event database of `database_backend` (for LMDB the relay
// data directory, created when missing) and builds the relay over it with
// `policy` as its write-policy hook.
boost::asio::awaitable<platform::Result<RelayRuntime>> create_relay(
    const config::Config& config, std::shared_ptr<platform::relay::WritePolicy> policy);
// The same with a policy that needs the database.
boost::asio::awaitable<platform::Result<RelayRuntime>> create_relay(const config::Config& config,
                                                                    PolicyFactory make_policy);

}  // namespace vesk::relay_server
