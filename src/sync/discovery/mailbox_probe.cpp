// Participant mailbox probing in the manager: which mailbox relay is
// probed next, one filter of its sorted list per probe, the probe task's
// paged fetch, and what a result does to the relay's cursor and rhythm.
// Runs under the manager mutex; the probe task holds no lock and speaks
// only through its result channel.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/base/log.hpp"
#include "src/sync/ingest/session_processor.hpp"
#include "src/sync/manager/sync_manager.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pn = platform::nostr;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";

bool status_usable(RelaySyncStatus s) {
  return s == RelaySyncStatus::Syncing || s == RelaySyncStatus::Connected ||
         s == RelaySyncStatus::ConnectedHistoricSyncFailures;
}

asio::awaitable<void> run_mailbox_probe(RelayConnection connection, pn::Filter filter, std::string relay,
                                        LoopSender<MailboxProbeResult> tx, std::size_t index, std::size_t count) {
  MailboxPageFetch fetch = [connection](pn::Filter page,
                                        std::optional<platform::Result<std::vector<pn::Event>>>& out)
      -> asio::awaitable<void> {
    auto fetched = co_await connection.fetch_events(std::move(page), kMailboxPageTimeout);
    out.emplace(std::move(fetched));
  };
  MailboxProbeResult result;
  result.relay = relay;
  result.filter_index = index;
  result.filter_count = count;
  co_await fetch_mailbox_filter(std::move(fetch), std::move(filter), relay, result.events);
  // The loop may be gone: the result is then dropped.
  auto sent = co_await tx.send(std::move(result));
  (void)sent;
}

}  // namespace

void SyncManager::defer_mailbox_relay(const std::string& relay) {
  auto& d = nip65_discovery;
  if (!d.has_mailbox_scope(relay)) return;
  const MonoTime later = std::chrono::steady_clock::now() + discovery_first_backoff();
  auto [it, inserted] = d.mailbox_probe_due_at.try_emplace(relay, later);
  if (!inserted && it->second < later) it->second = later;
}

asio::awaitable<void> SyncManager::schedule_mailbox_probe() {
  if (!config.sync_plus_enabled) co_return;
  auto& d = nip65_discovery;
  if (d.mailbox_probes_in_flight.size() >= kMaxMailboxProbesInFlight) co_return;
  const MonoTime now = std::chrono::steady_clock::now();
  auto due = due_mailbox_relays(d.mailbox_root_overlay, d.mailbox_repository_overlay, d.mailbox_probe_due_at, now);
  std::erase_if(due, [&](const std::string& relay) { return d.mailbox_probes_in_flight.contains(relay); });
  std::unordered_set<std::string> connected;
  {
    auto guard = co_await relay_states->lock.read();
    for (const auto& [relay, state] : relay_states->value)
      if (status_usable(state.status)) connected.insert(relay);
  }
  auto relay = select_due_mailbox_relay(due, connected);
  if (!relay) co_return;
  const bool started = co_await start_mailbox_probe(std::move(*relay), now);
  (void)started;
}

asio::awaitable<bool> SyncManager::start_mailbox_probe(std::string relay, MonoTime now) {
  auto& d = nip65_discovery;
  if (is_own_sync_target(relay, service_domain) || rejected_outbound_targets.contains(relay)) {
    d.mailbox_probe_due_at.insert_or_assign(relay, now + mailbox_probe_refresh_interval());
    co_return false;
  }
  auto found = connections.find(relay);
  if (found == connections.end()) {
    // A new discovery connection only below the bound; otherwise the relay
    // waits for a retirement.
    if (nip65_discovery_connections.size() < kMaxDiscoveryConnections) {
      std::string address = relay;
      const bool registered = co_await register_relay(std::move(address), false, true);
      if (registered) {
        std::string target = relay;
        co_await schedule_connect_relay(std::move(target));
      }
    }
    defer_mailbox_relay(relay);
    co_return false;
  }
  RelayConnection connection = found->second;
  const bool alive = co_await discovery_connection_alive(connection, relay);
  bool usable_status = false;
  {
    auto guard = co_await relay_states->lock.read();
    if (auto it = relay_states->value.find(relay); it != relay_states->value.end())
      usable_status = status_usable(it->second.status);
  }
  if (!alive || !usable_status) {
    if (alive) {
      defer_mailbox_relay(relay);
    } else if (health_tracker->should_attempt_connection(relay)) {
      std::string target = relay;
      co_await schedule_connect_relay(std::move(target));
      defer_mailbox_relay(relay);
    } else {
      std::string retired = relay;
      co_await retire_idle_nip65_discovery_source(std::move(retired));
      defer_mailbox_relay(relay);
    }
    co_return false;
  }

  RootEventIds roots;
  RepoCoordinates coordinates;
  if (auto it = d.mailbox_root_overlay.find(relay); it != d.mailbox_root_overlay.end()) roots = it->second;
  if (auto it = d.mailbox_repository_overlay.find(relay); it != d.mailbox_repository_overlay.end())
    coordinates = it->second;
  RepoCoordinates expanded_coordinates;
  RootEventIds expanded_roots;
  expand_mailbox_probe_scope(coordinates, roots, d.root_repositories, expanded_coordinates, expanded_roots);
  DescendantFrontier frontier;
  if (database) co_await descendant_thread_members(expanded_roots, frontier);
  auto filters = mailbox_probe_filters(expanded_coordinates, expanded_roots, frontier);
  if (filters.empty()) {
    d.mailbox_probe_due_at.insert_or_assign(relay, now + mailbox_probe_refresh_interval());
    std::string retired = relay;
    co_await retire_idle_nip65_discovery_source(std::move(retired));
    co_return false;
  }
  const std::size_t count = filters.size();
  std::uint64_t cursor = 0;
  if (auto it = d.mailbox_probe_cursor.find(relay); it != d.mailbox_probe_cursor.end()) cursor = it->second;
  const std::size_t index = mailbox_probe_filter_index(cursor, count);
  if (!mailbox_probe_tx) {
    defer_mailbox_relay(relay);
    co_return false;
  }
  // The connection map may have changed while the frontier was derived.
  found = connections.find(relay);
  if (found == connections.end()) {
    defer_mailbox_relay(relay);
    co_return false;
  }
  d.mailbox_probes_in_flight.insert(relay);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 run_mailbox_probe(found->second, std::move(filters[index]), relay, *mailbox_probe_tx, index, count),
                 asio::detached);
  VESK_LOG_INFO(kTarget, "Started bounded participant mailbox fetch", lg::field("relay", relay),
                lg::field("filter_index", index), lg::field("filter_count", count));
  co_return true;
}

asio::awaitable<void> SyncManager::handle_mailbox_probe_result(MailboxProbeResult result) {
  auto& d = nip65_discovery;
  const std::string relay = result.relay;
  if (d.mailbox_probes_in_flight.erase(relay) == 0) {
    VESK_LOG_DEBUG(kTarget, "Ignoring stale participant mailbox result", lg::field("relay", relay));
    co_return;
  }
  bool succeeded = false;
  std::size_t event_count = 0;
  if (auto* error = std::get_if<std::string>(&result.events)) {
    VESK_LOG_DEBUG(kTarget, "Participant mailbox fetch failed", lg::field("relay", relay), lg::field("error", *error));
  } else {
    succeeded = true;
    auto& events = std::get<std::vector<pn::Event>>(result.events);
    event_count = events.size();
    const IngestHandles handles = ingest_handles(*this, false);
    for (const auto& event : events) {
      const ProcessResult outcome =
          co_await SyncManager::process_event_static(relay, event, handles, PersistenceSource::RelaySync);
      (void)outcome;
    }
  }
  const auto completion = mailbox_probe_completion(result.filter_index, result.filter_count, succeeded);
  const MonoDuration retry = d.mailbox_retry_delay(relay, succeeded);
  const MonoDuration interval = succeeded ? completion.next_probe_in : retry;
  d.record_probe_completion(relay, completion.next_filter_index, interval, std::chrono::steady_clock::now());
  VESK_LOG_INFO(kTarget, "Participant mailbox fetch reached terminal state", lg::field("relay", relay),
                lg::field("filter_index", result.filter_index), lg::field("filter_count", result.filter_count),
                lg::field("event_count", event_count), lg::field("succeeded", succeeded),
                lg::field("completed_cycle", completion.completed_cycle),
                lg::field("next_probe_in_secs", std::chrono::duration<double>(interval).count()));
  bool chained = false;
  if (succeeded && !completion.completed_cycle) {
    std::string next = relay;
    chained = co_await start_mailbox_probe(std::move(next), std::chrono::steady_clock::now());
  }
  if (!chained) {
    std::string retired = relay;
    co_await retire_idle_nip65_discovery_source(std::move(retired));
  }
}

}  // namespace vesk::sync
