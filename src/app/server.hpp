#pragma once
// The running relay server as the serve command sees it: started on a
// listener, run until a shutdown signal, then stopped in a fixed order.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/task_group.hpp"
#include "platform/base/error.hpp"
#include "src/config/config.hpp"
#include "src/git/data_directory_lock.hpp"
#include "src/metrics/metrics.hpp"
#include "src/outbound/naughty_list.hpp"
#include "src/purgatory/purgatory.hpp"
#include "src/sync/support/rejected_index.hpp"
#include "src/util/checkpoint.hpp"

namespace vesk::purgatory::sync {
class RealSyncContext;
class ThrottleManager;
}  // namespace vesk::purgatory::sync

namespace vesk::server {

using Listener = boost::asio::ip::tcp::acceptor;

// A data directory a server locks, and what a server refused for it is told
// to do.
struct ServerDataDirectory {
  git::DataDirectory directory;
  std::string_view advice;
};

// The data directories a server on `config` locks, in order: the git data
// directory (`git_root`, the effective one), then the relay data directory
// when the events live there and it is another directory.
std::vector<ServerDataDirectory> server_data_directories(const config::Config& config,
                                                         const std::filesystem::path& git_root);

struct RelayServer {
  // The data directories' locks, taken by the assembly before anything of
  // the start writes there. First, so that they are released last.
  std::vector<git::DataDirectoryLock> data_locks;
  // bind_address holds the listener's actual address.
  config::Config config;
  std::optional<Listener> listener;
  // Built at every start; served only when metrics_enabled is true.
  std::optional<metrics::Metrics> metrics;
  // The accept loop with the shared handles request handling needs, bound by
  // the assembly (http::run_server_on_listener). Returns only on failure.
  std::function<boost::asio::awaitable<platform::Result<void>>(Listener)> accept_loop;
  // Every background task, in start order.
  std::unique_ptr<platform::async::TaskGroup> background;
  std::optional<checkpoint::CheckpointTask> checkpoint;
  // DeletionCleanupTask::shutdown for the deletion maintenance task.
  std::function<boost::asio::awaitable<void>()> stop_deletion_cleanup;
  std::shared_ptr<purgatory::Purgatory> purgatory;
  // Git remote domains with lasting DNS, TLS or protocol failures: the one
  // list of the purgatory fetch (SyncContextParts::naughty_list) and its
  // throttle.
  std::shared_ptr<sync::NaughtyListTracker> git_naughty_list;
  // The purgatory fetch's view of the server (also the integrity worker's
  // source of missing objects) and its per-domain throttle.
  std::shared_ptr<purgatory::sync::RealSyncContext> sync_context;
  std::shared_ptr<purgatory::sync::ThrottleManager> sync_throttle;
  // The sync families, registered only when metrics are enabled.
  std::optional<sync::SyncMetrics> sync_metrics;
  std::shared_ptr<sync::RejectedEventsIndex> rejected_events;
  // Purgatory::save_to_disk and RejectedEventsIndex::save_to_disk, for the
  // checkpoint and the shutdown.
  checkpoint::SnapshotWriters snapshots;
  std::string effective_git_data_path;

  // Held by pointer: the accept loop and the shutdown steps refer into it,
  // so it must not move while running.
  using Handle = std::unique_ptr<RelayServer>;

  // Parses and binds bind_address, then start_with_listener.
  static boost::asio::awaitable<platform::Result<Handle>> start(config::Config config);
  static boost::asio::awaitable<platform::Result<Handle>> start_with_listener(config::Config config,
                                                                              Listener listener);
  // Serves until `shutdown` completes or the accept loop fails, then stops
  // the background work and saves the snapshots; the accept loop's error or
  // success after a signal.
  static boost::asio::awaitable<platform::Result<void>> run_until(Handle server,
                                                                  boost::asio::awaitable<void> shutdown);
};

// "IP:PORT" with the IPv6 address in brackets.
std::string format_address(const boost::asio::ip::tcp::endpoint& ep);
// An IPv4 or bracketed IPv6 address with a port; no host names.
platform::Result<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

}  // namespace vesk::server
