#pragma once
// The self-subscriber: the sync engine's source of truth about which
// repositories exist and which remote relays serve them. It watches the
// server's own relay (in-process, no socket) for repository announcements
// and root events, keeps the shared repository and root-event indexes, and
// after each batching window tells the manager which relays' shares may
// have changed (one AddFilters per such relay). At start it loads what the
// store already holds, so every relay a stored announcement names is
// reported once at boot.
//
// A stop for any reason but shutdown or the manager's loop going away is a
// fault: the subscriber logs it and starts over with a fresh client and a
// full reload, after a delay that doubles from 1 s to 30 s.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "corvex/corvex.hpp"
#include "platform/async/broadcast.hpp"
#include "platform/nostr/event.hpp"
#include "platform/pool/transport.hpp"
#include "src/sync/manager/manager_channels.hpp"
#include "src/sync/manager/sync_manager.hpp"

namespace platform::relay {
class Relay;
}
namespace platform::pool {
class Client;
}

namespace vesk::sync {

using RelayUrlSet = std::unordered_set<std::string>;
// Repository coordinate to what a window gathered for it.
using PendingRepos = std::map<std::string, RepoSyncNeeds>;

// What one batching window gathered; merged into the shared indexes in one
// step. Every key of announcement_relays is also a key of repos.
struct PendingUpdates {
  PendingRepos repos;
  // Repositories whose announcement was seen this window: the newest
  // announcement's relays replace what the index held.
  std::unordered_map<std::string, RelayUrlSet> announcement_relays;

  bool empty() const { return repos.empty(); }
  void replace_announcement_relays(const std::string& coordinate, const RelayUrlSet& relays);
  // An announcement seen this window decides the repository's relays, so
  // the root event's relays are then not added.
  void add_root_event(const std::string& coordinate, const RelayUrlSet& relays, const platform::nostr::EventId& id);
  PendingUpdates take();
};

// "30617:<owner hex>:<d value>" of an announcement (the value may be empty);
// none for another kind or without a "d" tag with a value.
std::optional<std::string> extract_repo_id(const platform::nostr::Event& event);
// The first non-empty "a" value, unchecked.
std::optional<std::string> root_event_repo_ref(const platform::nostr::Event& event);
// The relays an announcement names: its "relays" values verbatim, and for
// each http:// or https:// clone URL (case-sensitive) ws:// or wss:// with
// the text up to the first "/" after the scheme.
RelayUrlSet extract_relay_urls(const platform::nostr::Event& event);
RelayUrlSet dirty_relays(const PendingRepos& repos);
// 200 ms when VESK_TEST is exactly "1", else 5 s; read on each call.
std::chrono::milliseconds get_batch_window();

class SelfSubscriber {
 public:
  struct Parts {
    std::shared_ptr<platform::relay::Relay> local_relay;
    // The own relay's URL, "ws://<bind address><public path of />": names
    // the relay in the client and the log; the transport ignores it.
    std::string url;
    std::string domain;  // only logged
    SharedRepositoryIndex repository_index;
    SharedRootEventIndex root_event_index;
    LoopSender<AddFilters> action_tx;
    corvex::SharedCorvex database;
    // Empty: the in-process transport to local_relay.
    std::function<std::shared_ptr<platform::pool::Transport>()> transport;
    std::chrono::milliseconds first_restart_delay{1000};
    std::chrono::milliseconds max_restart_delay{30000};
  };

  explicit SelfSubscriber(Parts parts);

  // Runs, restarting after faults, until the shutdown broadcast delivers
  // anything (or closes) or the manager's loop has gone.
  static boost::asio::awaitable<void> run(std::shared_ptr<SelfSubscriber> self,
                                          std::optional<platform::async::BroadcastReceiver<ShutdownSignal>> shutdown);

  // Merges the window into the shared indexes and reports each dirty relay.
  // True when the manager's channel was found closed.
  boost::asio::awaitable<bool> process_batch(PendingUpdates& pending);

  struct Stop;

 private:
  struct SessionEnd {
    bool loop_gone = false;  // the manager's AddFilters channel is closed
    std::string cause;
  };
  boost::asio::awaitable<SessionEnd> run_session(std::shared_ptr<Stop> stop);
  boost::asio::awaitable<SessionEnd> serve_session(std::shared_ptr<platform::pool::Client> client);
  boost::asio::awaitable<void> load_existing_events(PendingUpdates& pending);
  boost::asio::awaitable<void> handle_root_event(const platform::nostr::Event& event, PendingUpdates& pending);
  std::shared_ptr<platform::pool::Transport> make_transport() const;

  Parts parts_;
};

}  // namespace vesk::sync
