#pragma once
// The bookkeeping of NIP-65 relay-list discovery and participant mailbox
// probing: who takes part in the accepted repositories, where each of them
// is asked for their identity events, which relays carry their inbox and
// mailbox, the per-relay mailbox overlays, the probe rhythm of each mailbox
// relay and the back-off of failing discovery sources. Everything here is
// read and written under the sync manager's mutex; the state operations are
// synchronous and take the current instant from the caller, so they can be
// driven in tests without a clock.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/filter.hpp"
#include "src/sync/discovery/discovery.hpp"
#include "src/sync/manager/manager_channels.hpp"
#include "src/sync/planning/descendant_frontier.hpp"
#include "src/util/clock.hpp"

namespace vesk::sync {

struct SyncManager;
class RelayConnection;

using AuthorQueryPair = std::pair<std::string, platform::nostr::PublicKey>;  // (relay key, author)

struct Nip65DiscoverySourceBackoff {
  MonoDuration delay{};
  MonoTime retry_at{};
};

// At most this many authors are asked in one identity query.
inline constexpr std::size_t kNip65MaxAuthorsPerQuery = 100;
inline constexpr std::chrono::seconds kNip65QueryTimeout{30};
// Discovery-only connections open at once; a new one waits for a retirement.
inline constexpr std::size_t kMaxDiscoveryConnections = 16;
// The checker starts no probe while this many run.
inline constexpr std::size_t kMaxMailboxProbesInFlight = 32;
inline constexpr std::chrono::seconds kMailboxPageTimeout{30};
// A probe stops paging once it has found this many events, so a relay that
// keeps sending fresh full pages cannot grow a probe without end.
inline constexpr std::size_t kMaxMailboxProbeEvents = 5000;
inline constexpr std::uint64_t kMailboxFrontierDepth = 8;

struct Nip65DiscoveryState {
  discovery::AuthorRoots author_roots;
  discovery::AuthorRoots thread_author_roots;
  discovery::AuthorRepositories author_repositories;
  std::unordered_map<platform::nostr::EventId, std::string> root_repositories;
  discovery::AuthorSet participant_authors;
  discovery::AuthorRelays author_query_relays;
  std::unordered_map<platform::nostr::PublicKey, platform::nostr::Event> relay_lists;
  discovery::AuthorRelays author_inbox_relays;
  discovery::AuthorRelays author_mailbox_relays;
  discovery::AuthorSet fallback_authors;
  // The inbox overlay itself lives in SyncManager::inbox_root_overlay,
  // where target derivation reads it.
  discovery::RootOverlay mailbox_root_overlay;
  discovery::RepositoryOverlay mailbox_repository_overlay;
  std::unordered_map<std::string, MonoTime> mailbox_probe_due_at;
  std::unordered_map<std::string, std::uint64_t> mailbox_probe_cursor;
  std::unordered_map<std::string, MonoDuration> mailbox_failure_delay;
  std::unordered_set<std::string> mailbox_probes_in_flight;
  std::set<AuthorQueryPair> author_queries_in_flight;
  std::map<AuthorQueryPair, MonoTime> author_query_due_at;
  std::unordered_map<std::string, Nip65DiscoverySourceBackoff> discovery_source_backoff;
  std::optional<MonoTime> next_inventory_at;

  bool author_query_due(const std::string& relay, const platform::nostr::PublicKey& author, MonoTime now) const;
  bool has_mailbox_scope(const std::string& relay) const;
  void mailbox_connected(const std::string& relay, MonoTime due_at);
  // Every relay the discovery machinery wants connected (added to `out`).
  void connection_targets(std::unordered_set<std::string>& out) const;
  std::size_t mailbox_relay_count() const;
  MonoDuration mailbox_retry_delay(const std::string& relay, bool succeeded);
  // The relays with discovery or mailbox work due at `now` (added to `out`).
  void due_connection_targets(MonoTime now, std::unordered_set<std::string>& out) const;
  void record_probe_completion(const std::string& relay, std::uint64_t cursor, MonoDuration interval, MonoTime now);
  MonoDuration record_discovery_outcome(const std::string& relay, bool succeeded, MonoTime now);
  void retain_discovery_backoff();
  // Whether some author is queried at the relay.
  bool is_query_relay(const std::string& relay) const;
};

// ---- timing (test mode: VESK_TEST is exactly "1", read at each use)
bool discovery_test_mode();
MonoDuration nip65_inventory_interval();
MonoDuration nip65_author_retry_after(bool succeeded, const discovery::AuthorSet& found_authors,
                                      const platform::nostr::PublicKey& author);
// 300 s (500 ms in test mode): the first back-off of a failing source or
// mailbox relay, and a mailbox deferral.
MonoDuration discovery_first_backoff();
// min(2 × d, 3600 s); an overflowing doubling takes the cap.
MonoDuration doubled_backoff(MonoDuration d);
MonoDuration mailbox_probe_refresh_interval();

// ---- overlays
// The keys of the comma-separated text that canonicalise, as a set.
std::unordered_set<std::string> parse_fallback_relays(std::string_view text);
void merge_repository_roots_into_mailbox_overlay(
    discovery::RootOverlay& roots, const discovery::RepositoryOverlay& repositories,
    const std::unordered_map<platform::nostr::EventId, std::string>& root_repositories);
discovery::AuthorRepositories public_repository_mailbox_scope(bool private_mode, discovery::AuthorRepositories scope);

// ---- mailbox probing
struct MailboxProbeCompletion {
  std::uint64_t next_filter_index = 0;
  bool completed_cycle = false;
  MonoDuration next_probe_in{};
};
MailboxProbeCompletion mailbox_probe_completion(std::uint64_t filter_index, std::uint64_t filter_count,
                                                bool succeeded);
// The filter a stored cursor points at in a list of `count` (> 0) filters.
std::size_t mailbox_probe_filter_index(std::uint64_t cursor, std::size_t count);
// Due relays of either overlay: by due instant (none counts as now), then
// by score (roots plus coordinates) descending, then by key.
std::vector<std::string> due_mailbox_relays(const discovery::RootOverlay& roots,
                                            const discovery::RepositoryOverlay& repositories,
                                            const std::unordered_map<std::string, MonoTime>& due_at, MonoTime now);
// The first connected relay of the list, else its first relay.
std::optional<std::string> select_due_mailbox_relay(const std::vector<std::string>& due,
                                                    const std::unordered_set<std::string>& connected);
void expand_mailbox_probe_scope(const RepoCoordinates& coordinates, const RootEventIds& roots,
                                const std::unordered_map<platform::nostr::EventId, std::string>& root_repositories,
                                RepoCoordinates& coordinates_out, RootEventIds& roots_out);
// The probe filters of the scope and frontier, sorted by their JSON text.
std::vector<platform::nostr::Filter> mailbox_probe_filters(const RepoCoordinates& coordinates,
                                                           const RootEventIds& roots,
                                                           const DescendantFrontier& frontier);
// One paged fetch of a filter: every event found, once, oldest first (equal
// times by id), or the error text of the first page that failed.
using MailboxPageFetch = std::function<boost::asio::awaitable<void>(
    platform::nostr::Filter, std::optional<platform::Result<std::vector<platform::nostr::Event>>>&)>;
boost::asio::awaitable<void> fetch_mailbox_filter(MailboxPageFetch fetch, platform::nostr::Filter filter,
                                                  std::string relay, FetchedEvents& out);

// Whether the connection answers that it is connected, within the manager's
// step limit (it is asked under the manager mutex); no answer counts as no.
boost::asio::awaitable<bool> discovery_connection_alive(RelayConnection connection, std::string relay);

// Fills the discovery slots of the loop, the session steps and the upkeep.
void install_nip65_discovery(SyncManager& manager);

}  // namespace vesk::sync
