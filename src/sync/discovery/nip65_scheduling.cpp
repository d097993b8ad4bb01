// NIP-65 relay-list discovery in the manager: the participant inventory,
// the one identity query in flight, its result, and the inbox and mailbox
// overlays built from what was found. Runs under the manager mutex, but for
// the inventory's gathering and the identity query: the gathering task
// takes the mutex only to install what it read, the query task only speaks
// through its result channel.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/async/task_group.hpp"
#include "platform/base/log.hpp"
#include "src/nostr/policy/participant_index.hpp"
#include "src/outbound/relay_key.hpp"
#include "src/sync/ingest/session_processor.hpp"
#include "src/sync/manager/bounded_step.hpp"
#include "src/sync/manager/sync_manager.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pa = platform::async;
namespace pn = platform::nostr;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";

double seconds_of(MonoDuration d) { return std::chrono::duration<double>(d).count(); }

outbound::OutboundTargetPolicy relay_list_policy(const SyncManager& m) {
  return outbound::OutboundTargetPolicy{m.config.sync_allow_non_global_targets};
}

// The configured user-index relays and the bootstrap relay, as keys.
std::unordered_set<std::string> index_relays(const SyncManager& m) {
  std::unordered_set<std::string> out;
  for (const auto& entry : m.config.parse_user_index_relays())
    if (auto key = canonical_relay_key(entry)) out.insert(std::move(*key));
  if (m.bootstrap_relay)
    if (auto key = canonical_relay_key(*m.bootstrap_relay)) out.insert(std::move(*key));
  return out;
}

// The relay list's outbox relays as keys.
discovery::RelayKeySet query_relays_of(const outbound::OutboundTargetPolicy& policy, const pn::Event& list) {
  discovery::RelayKeySet out;
  for (const auto& relay : discovery::outbox_relays(list, policy))
    if (auto key = canonical_relay_key(relay)) out.insert(std::move(*key));
  return out;
}

// Greater created_at, or the same with the smaller id.
bool newer_relay_list(const pn::Event& candidate, const pn::Event& held) {
  if (candidate.created_at != held.created_at) return candidate.created_at > held.created_at;
  return candidate.id < held.id;
}

asio::awaitable<void> stored_events(const corvex::SharedCorvex& database, pn::Filter filter, bool& ok,
                                    corvex::Events& out) {
  ok = false;
  if (!database) co_return;
  auto found = co_await database->query(std::move(filter));
  if (!found) {
    VESK_LOG_DEBUG(kTarget, "NIP-65 discovery store query failed", lg::field("error", found.error().display()));
    co_return;
  }
  ok = true;
  out = std::move(*found);
}

asio::awaitable<void> run_identity_query(RelayConnection connection, pn::Filter filter,
                                         LoopSender<Nip65DiscoveryResult> tx, std::string relay,
                                         std::vector<pn::PublicKey> authors) {
  Nip65DiscoveryResult result;
  result.relay = std::move(relay);
  result.authors = std::move(authors);
  auto fetched = co_await connection.fetch_events(std::move(filter), kNip65QueryTimeout);
  if (fetched) result.events = std::move(*fetched);
  else result.events = fetched.error().display();
  // The loop may be gone: the result is then dropped without a word.
  auto sent = co_await tx.send(std::move(result));
  (void)sent;
}

asio::awaitable<void> dispatch_identity_query(SyncManager& m, MonoTime now) {
  auto& d = m.nip65_discovery;
  if (!d.author_queries_in_flight.empty()) co_return;
  std::map<std::string, std::vector<pn::PublicKey>> pending;
  for (const auto& [author, relays] : d.author_query_relays)
    for (const auto& relay : relays)
      if (d.author_query_due(relay, author, now)) pending[relay].push_back(author);

  for (auto& [relay, authors] : pending) {
    auto found = m.connections.find(relay);
    if (found == m.connections.end()) continue;
    RelayConnection connection = found->second;
    const bool alive = co_await discovery_connection_alive(connection, relay);
    if (!alive) continue;
    // The connection map may have changed while the check ran.
    if (!m.connections.contains(relay) || !connection.has_transient_request_room()) continue;
    std::sort(authors.begin(), authors.end());
    if (authors.size() > kNip65MaxAuthorsPerQuery) authors.resize(kNip65MaxAuthorsPerQuery);
    if (!m.nip65_result_tx) co_return;
    pn::Filter filter;
    filter.add_kind(discovery::kMetadataKind).add_kind(discovery::kRelayListKind).with_limit(2 * authors.size());
    for (const auto& author : authors) {
      d.author_queries_in_flight.insert({relay, author});
      filter.add_author(author);
    }
    VESK_LOG_DEBUG(kTarget, "Dispatched NIP-65 identity query", lg::field("relay", relay),
                   lg::field("authors", authors.size()));
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor,
                   run_identity_query(std::move(connection), std::move(filter), *m.nip65_result_tx, relay,
                                      std::move(authors)),
                   asio::detached);
    co_return;
  }

  // Nothing could be asked: open one discovery connection, to the smallest
  // pending relay that registration would not refuse, while fewer than the
  // bound are open.
  if (m.nip65_discovery_connections.size() >= kMaxDiscoveryConnections) co_return;
  for (const auto& [relay, authors] : pending) {
    if (m.connections.contains(relay) || m.rejected_outbound_targets.contains(relay)) continue;
    if (!m.config.private_mode && m.private_service_relays.contains(relay)) continue;
    std::string address = relay;
    const bool registered = co_await m.register_relay(std::move(address), false, true);
    if (!registered) continue;
    std::string target = relay;
    co_await m.schedule_connect_relay(std::move(target));
    co_return;
  }
}

// ---- the participant inventory
//
// It reads the whole store's announcements, walks both indexes, derives the
// descendant frontier of every accepted root and reads every participant's
// identity events: at thousands of roots far too long to hold the manager
// for. So it is gathered from the store and the indexes alone (each behind
// its own lock) and only installed under the manager mutex.

// What a gathering reads, taken from the manager under its mutex.
struct InventoryInputs {
  corvex::SharedCorvex database;
  SharedRootEventIndex root_event_index;
  SharedRepositoryIndex repository_index;
  std::uint64_t branch_limit = 0;
  bool private_mode = false;
  outbound::OutboundTargetPolicy policy;
};

InventoryInputs inventory_inputs(const SyncManager& m) {
  return InventoryInputs{m.database, m.root_event_index, m.repository_index, m.config.sync_recursive_descendant_limit,
                         m.config.private_mode, relay_list_policy(m)};
}

// Everything an inventory derives from the store and the indexes.
struct GatheredInventory {
  std::size_t root_count = 0;
  std::size_t thread_author_count = 0;
  discovery::AuthorRepositories author_repositories;
  std::unordered_map<pn::EventId, std::string> root_repositories;
  discovery::AuthorRoots author_roots;
  discovery::AuthorRoots thread_author_roots;
  discovery::AuthorSet participants;
  // False when the identity events could not be read: the lists held stay.
  bool identity_ok = true;
  std::unordered_map<pn::PublicKey, pn::Event> relay_lists;
  discovery::AuthorRelays inbox_relays;
  discovery::AuthorRelays mailbox_relays;
  // The outbox relays of each list above.
  discovery::AuthorRelays list_query_relays;
};

asio::awaitable<void> gather_inventory(const InventoryInputs& in, GatheredInventory& out) {
  std::vector<pn::Event> announcements;
  {
    pn::Filter filter;
    filter.add_kind(discovery::kAnnouncementKind);
    bool ok = false;
    corvex::Events found;
    co_await stored_events(in.database, std::move(filter), ok, found);
    announcements = std::move(found);
  }

  std::vector<discovery::AcceptedRoot> roots;
  discovery::AuthorRepositories repositories;
  {
    auto root_guard = co_await in.root_event_index->lock.read();
    auto repo_guard = co_await in.repository_index->lock.read();
    const auto& index = in.repository_index->value;
    for (const auto& [id, record] : in.root_event_index->value) {
      auto entry = index.find(record.repo_ref);
      if (entry == index.end() || entry->second.purgatory_only) continue;
      roots.push_back({record.repo_ref, record.event_id, record.author});
    }
    repositories = discovery::accepted_repository_author_repositories(announcements, index);
  }

  for (const auto& [author, coordinates] : repositories) out.participants.insert(author);
  out.author_repositories = public_repository_mailbox_scope(in.private_mode, std::move(repositories));
  RootEventIds root_ids;
  for (const auto& r : roots) {
    out.root_repositories.insert_or_assign(r.root_id, r.coordinate);
    root_ids.insert(r.root_id);
  }
  out.root_count = root_ids.size();
  out.author_roots = discovery::mailbox_author_roots(roots);

  DescendantFrontier frontier;
  if (in.database) co_await recursive_descendant_frontier(in.database, root_ids, in.branch_limit, frontier);
  out.thread_author_count = frontier.author_roots.size();
  std::vector<std::pair<pn::PublicKey, RootEventIds>> thread_authors(frontier.author_roots.begin(),
                                                                     frontier.author_roots.end());
  out.thread_author_roots = discovery::mailbox_author_roots(roots, thread_authors);
  for (const auto& [author, ids] : out.thread_author_roots) out.participants.insert(author);

  corvex::Events identity;
  if (!out.participants.empty()) {
    pn::Filter filter;
    filter.add_kind(discovery::kMetadataKind).add_kind(discovery::kRelayListKind);
    for (const auto& author : out.participants) filter.add_author(author);
    co_await stored_events(in.database, std::move(filter), out.identity_ok, identity);
  }
  if (!out.identity_ok) co_return;
  const auto latest = discovery::latest_identity_events(identity, out.participants);
  out.relay_lists = discovery::latest_relay_lists(latest, out.participants);
  for (const auto& [author, list] : out.relay_lists) {
    out.inbox_relays[author] = discovery::inbox_relays(list, in.policy);
    out.mailbox_relays[author] = discovery::mailbox_relays(list, in.policy);
    out.list_query_relays[author] = query_relays_of(in.policy, list);
  }
}

// Under the manager mutex: the gathered inventory replaces the held one.
asio::awaitable<void> install_inventory(SyncManager& m, GatheredInventory& g) {
  auto& d = m.nip65_discovery;
  d.author_repositories = std::move(g.author_repositories);
  d.root_repositories = std::move(g.root_repositories);
  d.author_roots = std::move(g.author_roots);
  d.thread_author_roots = std::move(g.thread_author_roots);
  d.participant_authors = std::move(g.participants);
  if (m.participant_author_index) m.participant_author_index->replace(d.participant_authors);
  if (g.identity_ok) {
    d.relay_lists = std::move(g.relay_lists);
    d.author_inbox_relays = std::move(g.inbox_relays);
    d.author_mailbox_relays = std::move(g.mailbox_relays);
  }

  const auto index_keys = index_relays(m);
  const auto policy = relay_list_policy(m);
  d.author_query_relays.clear();
  for (const auto& author : d.participant_authors) {
    auto& query = d.author_query_relays[author];
    if (auto known = g.list_query_relays.find(author); known != g.list_query_relays.end())
      query = std::move(known->second);
    else if (auto list = d.relay_lists.find(author); list != d.relay_lists.end())
      query = query_relays_of(policy, list->second);
    else query = index_keys;
  }

  const auto& p = d.participant_authors;
  std::erase_if(d.relay_lists, [&](const auto& e) { return !p.contains(e.first); });
  std::erase_if(d.author_inbox_relays, [&](const auto& e) { return !p.contains(e.first); });
  std::erase_if(d.author_mailbox_relays, [&](const auto& e) { return !p.contains(e.first); });
  std::erase_if(d.fallback_authors, [&](const auto& a) { return !p.contains(a) || d.relay_lists.contains(a); });
  std::erase_if(d.author_query_due_at, [&](const auto& e) {
    auto relays = d.author_query_relays.find(e.first.second);
    return relays == d.author_query_relays.end() || !relays->second.contains(e.first.first);
  });
  d.retain_discovery_backoff();

  co_await m.rebuild_nip65_overlays();

  VESK_LOG_INFO(kTarget, "Reconciled proactive participant mailbox inventory", lg::field("root_count", g.root_count),
                lg::field("participant_author_count", g.thread_author_count),
                lg::field("eligible_author_count", d.participant_authors.size()),
                lg::field("repository_mailbox_author_count", d.author_repositories.size()),
                lg::field("mailbox_relay_count", d.mailbox_relay_count()),
                lg::field("fallback_authors", d.fallback_authors.size()));
}

// A manager that is not running (not yet shared, or driven by a test) has
// nobody to share its mutex with: the inventory runs in place.
asio::awaitable<void> run_inventory_in_place(SyncManager& m) {
  const InventoryInputs inputs = inventory_inputs(m);
  GatheredInventory gathered;
  co_await gather_inventory(inputs, gathered);
  co_await install_inventory(m, gathered);
}

struct InventoryRequest {
  InventoryInputs inputs;
  std::uint64_t relay_list_generation = 0;
};

// The gathering task of a running manager and what the manager knows of
// it. All but `requests` is read and written under the manager mutex.
struct InventoryRunner {
  // Set once the task runs; a request is taken only while none gathers.
  std::optional<pa::Sender<InventoryRequest>> requests;
  bool gathering = false;
  // Moves whenever a discovery result puts a newer relay list in place: a
  // gathering that read the store before would put the older one back.
  std::uint64_t relay_list_generation = 0;
};

constexpr std::string_view kInventoryHolder = "nip65_inventory";
// Gatherings one inventory may take when relay-list changes keep making
// them stale; after that the inventory is left due for the next pass.
constexpr int kMaxInventoryGatherings = 3;

bool start_gathering(SyncManager& m, InventoryRunner& runner) {
  if (!runner.requests) return false;
  auto sent = runner.requests->try_send(InventoryRequest{inventory_inputs(m), runner.relay_list_generation});
  if (!sent) return false;
  runner.gathering = true;
  return true;
}

asio::awaitable<void> run_inventory_gatherer(std::shared_ptr<SharedSyncManager> shared,
                                             std::shared_ptr<InventoryRunner> runner,
                                             pa::Receiver<InventoryRequest> requests) {
  for (;;) {
    auto request = co_await requests.recv();
    if (!request) co_return;
    for (int gathering = 1;; ++gathering) {
      GatheredInventory gathered;
      co_await gather_inventory(request->inputs, gathered);
      auto m = co_await shared->lock(kInventoryHolder);
      // Once the loop has ended nothing more is installed or asked.
      if (m->nip65_result_tx && m->nip65_result_tx->is_closed()) {
        runner->gathering = false;
        break;
      }
      if (runner->relay_list_generation == request->relay_list_generation) {
        co_await install_inventory(*m, gathered);
        runner->gathering = false;
        co_await dispatch_identity_query(*m, std::chrono::steady_clock::now());
        break;
      }
      VESK_LOG_DEBUG(kTarget, "Participant inventory gathered before a relay-list change; not installed",
                     lg::field("gathering", gathering));
      if (gathering == kMaxInventoryGatherings) {
        runner->gathering = false;
        m->nip65_discovery.next_inventory_at.reset();
        break;
      }
      request->relay_list_generation = runner->relay_list_generation;
    }
  }
}

// The inventory when due, then at most one identity query. With a runner
// whose task runs, the inventory is gathered off the mutex and its task
// installs it and then asks; while it gathers nothing is asked, and an
// inventory that falls due meanwhile (an AddFilters clears the instant)
// stays due for the next pass.
asio::awaitable<void> schedule_discovery(SyncManager& m, InventoryRunner* runner) {
  if (!m.config.sync_plus_enabled) co_return;
  if (runner && runner->gathering) co_return;
  const MonoTime now = std::chrono::steady_clock::now();
  auto& d = m.nip65_discovery;
  if (!d.next_inventory_at || now >= *d.next_inventory_at) {
    d.next_inventory_at = now + nip65_inventory_interval();
    if (runner && start_gathering(m, *runner)) co_return;
    co_await run_inventory_in_place(m);
  }
  co_await dispatch_identity_query(m, now);
}

// A discovery result; with a runner, a relay list it puts in place makes a
// gathering in progress stale.
asio::awaitable<void> handle_discovery_result(SyncManager& m, InventoryRunner* runner, Nip65DiscoveryResult result) {
  auto& d = m.nip65_discovery;
  const std::string relay = result.relay;
  for (const auto& author : result.authors) d.author_queries_in_flight.erase({relay, author});
  const bool succeeded = std::holds_alternative<std::vector<pn::Event>>(result.events);
  std::vector<pn::Event> events;
  if (succeeded) {
    events = std::move(std::get<std::vector<pn::Event>>(result.events));
  } else {
    VESK_LOG_DEBUG(kTarget, "NIP-65 discovery query failed", lg::field("relay", relay),
                   lg::field("error", std::get<std::string>(result.events)));
  }
  const MonoTime now = std::chrono::steady_clock::now();
  const MonoDuration delay = d.record_discovery_outcome(relay, succeeded, now);
  if (!succeeded)
    VESK_LOG_WARN(kTarget, "NIP-65 identity query failed; backing off this discovery source", lg::field("relay", relay),
                  lg::field("retry_secs", seconds_of(delay)));

  const discovery::AuthorSet authors(result.authors.begin(), result.authors.end());
  discovery::AuthorSet found;
  {
    const auto identity = discovery::latest_identity_events(events, authors);
    const IngestHandles handles = ingest_handles(m, false);
    for (const auto& event : identity) {
      const ProcessResult outcome =
          co_await SyncManager::process_event_static(relay, event, handles, PersistenceSource::RelaySync);
      if (event.kind == discovery::kRelayListKind &&
          (outcome.kind() == ProcessResult::Kind::Saved || outcome.kind() == ProcessResult::Kind::Duplicate))
        found.insert(event.pubkey);
    }
  }

  std::unordered_map<pn::PublicKey, pn::Event> stored;
  if (!authors.empty()) {
    pn::Filter filter;
    filter.add_kind(discovery::kRelayListKind);
    for (const auto& author : authors) filter.add_author(author);
    bool ok = false;
    corvex::Events lists;
    co_await stored_events(m.database, std::move(filter), ok, lists);
    stored = discovery::latest_relay_lists(lists, authors);
  }

  const discovery::AuthorSet before = d.fallback_authors;
  for (const auto& author : result.authors) {
    d.author_query_due_at.insert_or_assign({relay, author}, now + nip65_author_retry_after(succeeded, found, author));
    if (stored.contains(author)) d.fallback_authors.erase(author);
    else if (succeeded && (d.thread_author_roots.contains(author) || d.author_repositories.contains(author)))
      d.fallback_authors.insert(author);
  }
  bool changed = d.fallback_authors != before;

  const auto policy = relay_list_policy(m);
  const auto index_keys = index_relays(m);
  for (auto& [author, list] : stored) {
    if (!d.participant_authors.contains(author)) continue;
    auto held = d.relay_lists.find(author);
    if (held != d.relay_lists.end() && !newer_relay_list(list, held->second)) continue;
    d.author_inbox_relays[author] = discovery::inbox_relays(list, policy);
    d.author_mailbox_relays[author] = discovery::mailbox_relays(list, policy);
    auto& query = d.author_query_relays[author];
    for (const auto& key : index_keys) query.erase(key);
    const auto outbox = query_relays_of(policy, list);
    query.insert(outbox.begin(), outbox.end());
    d.relay_lists.insert_or_assign(author, std::move(list));
    if (runner) ++runner->relay_list_generation;
    changed = true;
  }

  if (changed) {
    co_await m.rebuild_nip65_overlays();
    VESK_LOG_INFO(kTarget, "Updated proactive participant mailbox coverage from NIP-65", lg::field("source", relay),
                  lg::field("authors", result.authors.size()), lg::field("mailbox_relays", d.mailbox_relay_count()),
                  lg::field("fallback_authors", d.fallback_authors.size()));
  }

  std::string retired = relay;
  co_await m.retire_idle_nip65_discovery_source(std::move(retired));
  co_await schedule_discovery(m, runner);
}


asio::awaitable<void> schedule_with(SyncManager& m, std::shared_ptr<InventoryRunner> runner) {
  co_await schedule_discovery(m, runner.get());
}

asio::awaitable<void> handle_result_with(SyncManager& m, std::shared_ptr<InventoryRunner> runner,
                                         Nip65DiscoveryResult result) {
  co_await handle_discovery_result(m, runner.get(), std::move(result));
}

}  // namespace

asio::awaitable<bool> discovery_connection_alive(RelayConnection connection, std::string relay) {
  std::function<asio::awaitable<bool>()> check = [connection]() -> asio::awaitable<bool> {
    const bool connected = co_await connection.is_connected();
    co_return connected;
  };
  std::optional<bool> connected;
  const bool answered = co_await run_bounded_value<bool>("is_connected", relay, std::move(check), connected);
  co_return answered && *connected;
}

bool RelayConnection::has_transient_request_room() const {
  if (historic_capacity_consumed_by_live()) return false;
  if (s_->transient_request_semaphore.available() == 0) return false;
  if (s_->subscription_byte_limit.load() != 0 && s_->transient_byte_limit_gate.available() == 0) return false;
  std::lock_guard lk(s_->ledger_mu);
  return s_->ledger.semaphore && s_->ledger.semaphore->available() > 0;
}

std::unordered_set<std::string> SyncManager::configured_nip65_fallback_relays() const {
  return parse_fallback_relays(config.sync_plus_fallback_relays);
}

asio::awaitable<void> SyncManager::install_nip65_inbox_overlay(discovery::RootOverlay overlay) {
  discovery::RootOverlay old = std::exchange(inbox_root_overlay, std::move(overlay));
  if (old == inbox_root_overlay) co_return;
  std::set<std::string> affected;
  for (const auto& [relay, ids] : old) affected.insert(relay);
  for (const auto& [relay, ids] : inbox_root_overlay) affected.insert(relay);
  for (const auto& relay : affected) {
    if (!steps.recompute) {
      VESK_LOG_DEBUG(kTarget, "Session step not available; skipped", lg::field("step", "recompute"),
                     lg::field("relay", relay));
      continue;
    }
    std::string target = relay;
    co_await steps.recompute(*this, std::move(target));
  }
}

void SyncManager::install_nip65_mailbox_overlay(discovery::RootOverlay roots, discovery::RepositoryOverlay repositories) {
  const MonoTime now = std::chrono::steady_clock::now();
  auto& d = nip65_discovery;
  discovery::RootOverlay old_roots = std::exchange(d.mailbox_root_overlay, std::move(roots));
  discovery::RepositoryOverlay old_repositories = std::exchange(d.mailbox_repository_overlay, std::move(repositories));
  if (old_roots == d.mailbox_root_overlay && old_repositories == d.mailbox_repository_overlay) return;
  std::erase_if(d.mailbox_probe_due_at, [&](const auto& e) { return !d.has_mailbox_scope(e.first); });
  std::erase_if(d.mailbox_probe_cursor, [&](const auto& e) { return !d.has_mailbox_scope(e.first); });
  std::erase_if(d.mailbox_failure_delay, [&](const auto& e) { return !d.has_mailbox_scope(e.first); });
  auto differs = [](const auto& before, const auto& after, const std::string& relay) {
    auto a = before.find(relay);
    auto b = after.find(relay);
    if ((a == before.end()) != (b == after.end())) return true;
    return a != before.end() && a->second != b->second;
  };
  std::unordered_set<std::string> scope;
  for (const auto& [relay, ids] : d.mailbox_root_overlay) scope.insert(relay);
  for (const auto& [relay, coordinates] : d.mailbox_repository_overlay) scope.insert(relay);
  for (const auto& relay : scope) {
    if (!differs(old_roots, d.mailbox_root_overlay, relay) &&
        !differs(old_repositories, d.mailbox_repository_overlay, relay))
      continue;
    if (!d.mailbox_failure_delay.contains(relay)) d.mailbox_probe_due_at.insert_or_assign(relay, now);
    d.mailbox_probe_cursor.try_emplace(relay, 0);
  }
}

asio::awaitable<void> SyncManager::rebuild_nip65_overlays() {
  auto& d = nip65_discovery;
  const auto fallback = configured_nip65_fallback_relays();
  discovery::RootOverlay inbox =
      discovery::build_inbox_root_overlay(d.author_roots, d.author_inbox_relays, d.fallback_authors, fallback);
  discovery::RootOverlay mailbox_roots =
      discovery::build_inbox_root_overlay(d.thread_author_roots, d.author_mailbox_relays, d.fallback_authors, fallback);
  discovery::RepositoryOverlay mailbox_repositories = discovery::build_mailbox_repository_overlay(
      d.author_repositories, d.author_inbox_relays, d.fallback_authors, fallback);
  merge_repository_roots_into_mailbox_overlay(mailbox_roots, mailbox_repositories, d.root_repositories);
  co_await install_nip65_inbox_overlay(std::move(inbox));
  install_nip65_mailbox_overlay(std::move(mailbox_roots), std::move(mailbox_repositories));
}

// The manager's own entries work in place, for a manager that is not
// running; the loop's and the upkeep's slots installed below gather the
// inventory off the mutex once it runs.
asio::awaitable<void> SyncManager::schedule_nip65_discovery() { co_await schedule_discovery(*this, nullptr); }

asio::awaitable<void> SyncManager::handle_nip65_discovery_result(Nip65DiscoveryResult result) {
  co_await handle_discovery_result(*this, nullptr, std::move(result));
}

void install_nip65_discovery(SyncManager& manager) {
  // The slots share the runner; its task starts with the periodic tasks,
  // when the manager is shared. (The lambdas only hand over: a coroutine
  // keeps its own copy of the runner, not a reference into the slot.)
  auto runner = std::make_shared<InventoryRunner>();
  manager.handlers.nip65_discovery_result = [runner](SyncManager& m, Nip65DiscoveryResult result) {
    return handle_result_with(m, runner, std::move(result));
  };
  manager.handlers.mailbox_probe_result = [](SyncManager& m, MailboxProbeResult result) -> asio::awaitable<void> {
    co_await m.handle_mailbox_probe_result(std::move(result));
  };
  manager.handlers.discovery_after_add_filters = [runner](SyncManager& m) {
    m.nip65_discovery.next_inventory_at.reset();
    return schedule_with(m, runner);
  };
  manager.steps.mailbox_connected = [](SyncManager& m, const std::string& relay) {
    m.nip65_discovery.mailbox_connected(relay, std::chrono::steady_clock::now());
  };
  manager.steps.is_discovery_target = [](SyncManager& m, const std::string& relay) {
    std::unordered_set<std::string> targets;
    m.nip65_discovery.connection_targets(targets);
    return targets.contains(relay);
  };
  manager.upkeep.connection_targets = [](const SyncManager& m, std::unordered_set<std::string>& out) {
    m.nip65_discovery.connection_targets(out);
  };
  manager.upkeep.due_connection_targets = [](const SyncManager& m, MonoTime now, std::unordered_set<std::string>& out) {
    m.nip65_discovery.due_connection_targets(now, out);
  };
  manager.upkeep.schedule_nip65_discovery = [runner](SyncManager& m) { return schedule_with(m, runner); };
  auto upkeep_tasks = std::move(manager.startup.start_periodic_tasks);
  manager.startup.start_periodic_tasks = [runner, upkeep_tasks](const std::shared_ptr<SharedSyncManager>& shared,
                                                                pa::TaskGroup& group,
                                                                pa::BroadcastSender<ShutdownSignal>& shutdown) {
    auto [tx, rx] = pa::bounded_channel<InventoryRequest>(1);
    runner->requests = std::move(tx);
    group.spawn("participant inventory", run_inventory_gatherer(shared, runner, std::move(rx)));
    if (upkeep_tasks) upkeep_tasks(shared, group, shutdown);
  };
  manager.upkeep.schedule_mailbox_probe = [](SyncManager& m) -> asio::awaitable<void> {
    co_await m.schedule_mailbox_probe();
  };
  manager.upkeep.nip65_eligible_authors = [](const SyncManager& m) {
    return m.nip65_discovery.participant_authors.size();
  };
  manager.upkeep.mailbox_probe_relays = [](const SyncManager& m) { return m.nip65_discovery.mailbox_relay_count(); };
  manager.upkeep.mailbox_probe_cursors = [](const SyncManager& m) {
    return m.nip65_discovery.mailbox_probe_cursor.size();
  };
  manager.upkeep.mailbox_probe_active = [](const SyncManager& m) {
    return m.nip65_discovery.mailbox_probes_in_flight.size();
  };
}

}  // namespace vesk::sync
