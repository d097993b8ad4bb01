// NIP-65 relay-list discovery in the manager: the participant inventory,
// the one identity query in flight, its result, and the inbox and mailbox
// overlays built from what was found. Runs under the manager mutex; the
// query task holds no lock and speaks only through its result channel.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/base/log.hpp"
#include "src/nostr/policy/participant_index.hpp"
#include "src/sync/bounded_step.hpp"
#include "src/sync/relay_key.hpp"
#include "src/sync/session_processor.hpp"
#include "src/sync/sync_manager.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pn = platform::nostr;

namespace {

// Finds out which relays each participating author reads and writes on, and turns that into
// per-relay overlays of roots and repositories. A scheduling pass first refreshes the inventory
// when it is due, then sends at most one identity query, or opens a connection when no open one
// can take it. The query runs detached; its result comes back through the channel to the result
// handler, which stores the events, updates the lists and fallback authors, rebuilds the overlays
// on a change and schedules again. All steps share the manager's nip65_discovery record, whose
// in-flight set keeps a second query from starting. The install function at the end hooks these
// steps into the manager's handlers and upkeep.
constexpr std::string_view kTarget = "vesk_quorl::sync";

double seconds_of(MonoDuration d) { return std::chrono::duration<double>(d).count(); }

outbound::OutboundTargetPolicy relay_list_policy(const SyncManager& m) {
  return outbound::OutboundTargetPolicy{m.config.sync_allow_non_global_targets};
}

// The configured user-index relays and the bootstrap relay, as keys.
std::unordered_set<std::string> index_relays(const SyncManager& m) {
  // An entry that yields no canonical key is skipped. A bootstrap relay that is also configured as
  // an index relay collapses into one key, because both go through the same canonical form.
  std::unordered_set<std::string> out;
  for (const auto& entry : m.config.parse_user_index_relays())
    if (auto key = canonical_relay_key(entry)) out.insert(std::move(*key));
  if (m.bootstrap_relay)
    if (auto key = canonical_relay_key(*m.bootstrap_relay)) out.insert(std::move(*key));
  return out;
}

// The relay list's outbox relays as keys.
discovery::RelayKeySet query_relays_of(const SyncManager& m, const pn::Event& list) {
  // May be empty, when the list names no outbox relay that passes the policy and has a canonical
  // key. The inventory then gives the author no relay to be asked at.
  discovery::RelayKeySet out;
  for (const auto& relay : discovery::outbox_relays(list, relay_list_policy(m)))
    if (auto key = canonical_relay_key(relay)) out.insert(std::move(*key));
  return out;
}

// Greater created_at, or the same with the smaller id.
bool newer_relay_list(const pn::Event& candidate, const pn::Event& held) {
  // With created_at 200 against 100 the candidate wins whatever its id; at 100 against 100, id 0a
  // beats 0b. An event compared with itself is not newer, so reading the held list again changes
  // nothing.
  if (candidate.created_at != held.created_at) return candidate.created_at > held.created_at;
  return candidate.id < held.id;
}

// Reads events from the store. With no database or a failed query, ok stays false and out is left
// untouched, so a caller can tell "nothing stored" (ok true, out empty) from "could not look".
asio::awaitable<void> stored_events(const SyncManager& m, pn::Filter filter, bool& ok, corvex::Events& out) {
  ok = false;
  if (!m.database) co_return;
  auto found = co_await m.database->query(std::move(filter));
  if (!found) {
    VESK_LOG_DEBUG(kTarget, "NIP-65 discovery store query failed", lg::field("error", found.error().display()));
    co_return;
  }
  ok = true;
  out = std::move(*found);
}

// Spawned detached, so it outlives the call that started it; the parameters are taken by value to
// let the coroutine frame own them. It touches no manager state. The authors travel back in the
// result because the handler needs them to clear their in-flight marks.
asio::awaitable<void> run_identity_query(RelayConnection connection, pn::Filter filter,
                                         LoopSender<Nip65DiscoveryResult> tx, std::string relay,
                                         std::vector<pn::PublicKey> authors) {
  Nip65DiscoveryResult result;
  result.relay = std::move(relay);
  result.authors = std::move(authors);
  auto fetched = co_await connection.fetch_events(std::move(filter), kNip65QueryTimeout);
  // The events member carries either the fetched events or the error text, and the handler tells
  // success from failure by which of the two it holds. An empty answer is still a success.
  if (fetched) result.events = std::move(*fetched);
  else result.events = fetched.error().display();
  // The loop may be gone: the result is then dropped without a word.
  auto sent = co_await tx.send(std::move(result));
  (void)sent;
}

// Rebuilds the participant picture from the store and the indexes: announcement authors, accepted
// roots, thread authors, their relay lists, and the relays to ask about each. It ends by
// rebuilding the overlays, which read the maps filled here, so that step has to stay after the
// pruning.
asio::awaitable<void> run_inventory(SyncManager& m, MonoTime now) {
  auto& d = m.nip65_discovery;
  std::vector<pn::Event> announcements;
  {
    pn::Filter filter;
    filter.add_kind(discovery::kAnnouncementKind);
    bool ok = false;
    corvex::Events found;
    co_await stored_events(m, std::move(filter), ok, found);
    announcements = std::move(found);
  }

  std::vector<discovery::AcceptedRoot> roots;
  discovery::AuthorRepositories repositories;
  {
    // Both read locks are held just while the roots and repositories are copied out. They are
    // released at the end of this block, before the further store reads and the overlay rebuild
    // suspend the coroutine.
    auto root_guard = co_await m.root_event_index->lock.read();
    auto repo_guard = co_await m.repository_index->lock.read();
    const auto& index = m.repository_index->value;
    for (const auto& [id, record] : m.root_event_index->value) {
      auto entry = index.find(record.repo_ref);
      // A root counts when its repository is in the index and accepted; one naming an unknown or
      // purgatory-only repository gets no mailbox coverage.
      if (entry == index.end() || entry->second.purgatory_only) continue;
      roots.push_back({record.repo_ref, record.event_id, record.author});
    }
    repositories = discovery::accepted_repository_author_repositories(announcements, index);
  }

  discovery::AuthorSet participants;
  // Has to run before the next statement moves repositories away. It also makes every repository
  // author a participant, whatever the mailbox scope then keeps for private mode.
  for (const auto& [author, coordinates] : repositories) participants.insert(author);
  d.author_repositories = public_repository_mailbox_scope(m.config.private_mode, std::move(repositories));
  d.root_repositories.clear();
  RootEventIds root_ids;
  for (const auto& r : roots) {
    d.root_repositories.insert_or_assign(r.root_id, r.coordinate);
    root_ids.insert(r.root_id);
  }
  d.author_roots = discovery::mailbox_author_roots(roots);

  // Without a database the frontier stays empty, and the thread roots come from the accepted roots
  // alone.
  DescendantFrontier frontier;
  if (m.database) co_await m.descendant_thread_members(root_ids, frontier);
  std::vector<std::pair<pn::PublicKey, RootEventIds>> thread_authors(frontier.author_roots.begin(),
                                                                     frontier.author_roots.end());
  d.thread_author_roots = discovery::mailbox_author_roots(roots, thread_authors);
  for (const auto& [author, ids] : d.thread_author_roots) participants.insert(author);

  d.participant_authors = participants;
  if (m.participant_author_index) m.participant_author_index->replace(participants);

  // Starts true so that an empty participant set, which skips the query, still clears the old
  // lists below. After a failed read it is false, and the lists and relay maps of the previous
  // inventory stay in use, apart from the pruning further down.
  bool identity_ok = true;
  corvex::Events identity;
  if (!d.participant_authors.empty()) {
    pn::Filter filter;
    filter.add_kind(discovery::kMetadataKind).add_kind(discovery::kRelayListKind);
    for (const auto& author : d.participant_authors) filter.add_author(author);
    co_await stored_events(m, std::move(filter), identity_ok, identity);
  }
  if (identity_ok) {
    const auto latest = discovery::latest_identity_events(identity, d.participant_authors);
    d.relay_lists = discovery::latest_relay_lists(latest, d.participant_authors);
    d.author_inbox_relays.clear();
    d.author_mailbox_relays.clear();
    const auto policy = relay_list_policy(m);
    for (const auto& [author, list] : d.relay_lists) {
      d.author_inbox_relays[author] = discovery::inbox_relays(list, policy);
      d.author_mailbox_relays[author] = discovery::mailbox_relays(list, policy);
    }
  }

  const auto index_keys = index_relays(m);
  // Rebuilt from nothing on each pass. An author without a known list is looked up at the index
  // relays; one with a list is asked for at that list's own outbox relays instead.
  d.author_query_relays.clear();
  for (const auto& author : d.participant_authors) {
    auto list = d.relay_lists.find(author);
    d.author_query_relays[author] = list == d.relay_lists.end() ? index_keys : query_relays_of(m, list->second);
  }

  const auto& p = d.participant_authors;
  std::erase_if(d.relay_lists, [&](const auto& e) { return !p.contains(e.first); });
  std::erase_if(d.author_inbox_relays, [&](const auto& e) { return !p.contains(e.first); });
  std::erase_if(d.author_mailbox_relays, [&](const auto& e) { return !p.contains(e.first); });
  // Fallback is for participants without a relay list, so an author leaves the set on ceasing to
  // participate or once a list is known.
  std::erase_if(d.fallback_authors, [&](const auto& a) { return !p.contains(a) || d.relay_lists.contains(a); });
  // Due times are keyed by (relay, author). If an author moved from index relay A to outbox relay
  // B, the entry (A, author) goes and an entry (B, author) stays. This relies on
  // author_query_relays having been rebuilt just above.
  std::erase_if(d.author_query_due_at, [&](const auto& e) {
    auto relays = d.author_query_relays.find(e.first.second);
    return relays == d.author_query_relays.end() || !relays->second.contains(e.first.first);
  });
  d.retain_discovery_backoff();
  // Counted from the time the pass was started with, not from when its store reads finished.
  d.next_inventory_at = now + nip65_inventory_interval();

  co_await m.rebuild_nip65_overlays();

  VESK_LOG_INFO(kTarget, "Reconciled proactive participant mailbox inventory", lg::field("root_count", root_ids.size()),
                lg::field("participant_author_count", frontier.author_roots.size()),
                lg::field("eligible_author_count", d.participant_authors.size()),
                lg::field("repository_mailbox_author_count", d.author_repositories.size()),
                lg::field("mailbox_relay_count", d.mailbox_relay_count()),
                lg::field("fallback_authors", d.fallback_authors.size()));
}

// Sends one query to one relay and returns. While any author is still marked in flight it does
// nothing, so the result handler has to clear the marks before the next query can go out.
asio::awaitable<void> dispatch_identity_query(SyncManager& m, MonoTime now) {
  auto& d = m.nip65_discovery;
  if (!d.author_queries_in_flight.empty()) co_return;
  std::map<std::string, std::vector<pn::PublicKey>> pending;
  for (const auto& [author, relays] : d.author_query_relays)
    for (const auto& relay : relays)
      if (d.author_query_due(relay, author, now)) pending[relay].push_back(author);

  // The map is ordered, so relays are tried in key order and the first that is connected, alive
  // and has room gets the query. The others wait for a later call.
  for (auto& [relay, authors] : pending) {
    auto found = m.connections.find(relay);
    if (found == m.connections.end()) continue;
    // A copy, not a reference into the map: the liveness check suspends, and the map entry may be
    // gone when it resumes.
    RelayConnection connection = found->second;
    const bool alive = co_await discovery_connection_alive(connection, relay);
    if (!alive) continue;
    // The connection map may have changed while the check ran.
    if (!m.connections.contains(relay) || !connection.has_transient_request_room()) continue;
    // Sorting makes the cut independent of the order in which the authors were gathered. Authors
    // beyond the bound are not marked and their due times stay as they were, so they are still due
    // for a later query.
    std::sort(authors.begin(), authors.end());
    if (authors.size() > kNip65MaxAuthorsPerQuery) authors.resize(kNip65MaxAuthorsPerQuery);
    // Checked before anything is marked: without a channel no result could come back to clear the
    // marks, and discovery would stall.
    if (!m.nip65_result_tx) co_return;
    pn::Filter filter;
    // Two kinds are asked for, each with one current event per author, so 10 authors give a limit
    // of 20.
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
  // Relays already connected were tried above and are passed over, as are refused targets and,
  // outside private mode, the private service relays. When registration fails the next relay is
  // tried; after the first success the function returns, so one call opens at most one connection.
  // The query itself has to wait for a later call.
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

}  // namespace

// Asks the connection whether it is up, within the time bound of run_bounded_value. The check
// holds its own copy of the connection. No answer counts as not alive, and the optional is read
// only after an answer.
asio::awaitable<bool> discovery_connection_alive(RelayConnection connection, std::string relay) {
  std::function<asio::awaitable<bool>()> check = [connection]() -> asio::awaitable<bool> {
    const bool connected = co_await connection.is_connected();
    co_return connected;
  };
  std::optional<bool> connected;
  const bool answered = co_await run_bounded_value<bool>("is_connected", relay, std::move(check), connected);
  co_return answered && *connected;
}

// Tells whether one more short-lived request would fit now. It looks at the free permits without
// taking one, so a true result is a hint and not a reservation.
bool RelayConnection::has_transient_request_room() const {
  if (historic_capacity_consumed_by_live()) return false;
  if (s_->transient_request_semaphore.available() == 0) return false;
  // A byte limit of 0 means no limit is set, and the gate is then not consulted.
  if (s_->subscription_byte_limit.load() != 0 && s_->transient_byte_limit_gate.available() == 0) return false;
  std::lock_guard lk(s_->ledger_mu);
  // The ledger's semaphore may be absent, which counts as no room; the mutex covers both the test
  // and the read.
  return s_->ledger.semaphore && s_->ledger.semaphore->available() > 0;
}

std::unordered_set<std::string> SyncManager::configured_nip65_fallback_relays() const {
  return parse_fallback_relays(config.sync_plus_fallback_relays);
}

// Swaps the new overlay in first, so that each recompute already sees it, and does nothing more
// when it equals the old one.
asio::awaitable<void> SyncManager::install_nip65_inbox_overlay(discovery::RootOverlay overlay) {
  discovery::RootOverlay old = std::exchange(inbox_root_overlay, std::move(overlay));
  if (old == inbox_root_overlay) co_return;
  std::set<std::string> affected;
  // Relays of the old overlay are included because one that lost its roots needs recomputing too:
  // going from {A: r1} to {B: r1} touches both A and B. The names are collected in a local set, so
  // the loop does not depend on the overlay staying unchanged while a recompute is suspended.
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

// Installs both mailbox overlays and adjusts the probe schedule: state of relays that left the
// scope is dropped, and relays whose roots or repositories changed become due. If neither overlay
// changed, the schedule is left alone.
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
    // Present on one side only is a difference. Past this line the relay is in both maps or in
    // neither, so testing one iterator is enough before both are read.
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
    // A changed relay is probed at once, unless it has a failure delay: then its probe time stays,
    // so that a change of scope does not cut the waiting short.
    if (!d.mailbox_failure_delay.contains(relay)) d.mailbox_probe_due_at.insert_or_assign(relay, now);
    // Adds a cursor at 0 for a new relay and keeps an existing one, so probing goes on from where
    // it stood.
    d.mailbox_probe_cursor.try_emplace(relay, 0);
  }
}

// Derives the overlays afresh from the discovery maps. Thread roots go to the authors' mailbox
// relays, while accepted roots and repositories go to their inbox relays; the fallback authors and
// relays enter all three. Everything is built before the first install, which may suspend.
asio::awaitable<void> SyncManager::rebuild_nip65_overlays() {
  auto& d = nip65_discovery;
  const auto fallback = configured_nip65_fallback_relays();
  discovery::RootOverlay inbox =
      discovery::build_inbox_root_overlay(d.author_roots, d.author_inbox_relays, d.fallback_authors, fallback);
  discovery::RootOverlay mailbox_roots =
      discovery::build_inbox_root_overlay(d.thread_author_roots, d.author_mailbox_relays, d.fallback_authors, fallback);
  discovery::RepositoryOverlay mailbox_repositories = discovery::build_mailbox_repository_overlay(
      d.author_repositories, d.author_inbox_relays, d.fallback_authors, fallback);
  // Has to come before the installs, which move both overlays away.
  merge_repository_roots_into_mailbox_overlay(mailbox_roots, mailbox_repositories, d.root_repositories);
  co_await install_nip65_inbox_overlay(std::move(inbox));
  install_nip65_mailbox_overlay(std::move(mailbox_roots), std::move(mailbox_repositories));
}

// The entry point of each pass. The inventory runs when no time is set for it or that time has
// come, and before the dispatch, which picks its relays and authors from what the inventory leaves
// behind.
asio::awaitable<void> SyncManager::schedule_nip65_discovery() {
  if (!config.sync_plus_enabled) co_return;
  const MonoTime now = std::chrono::steady_clock::now();
  auto& d = nip65_discovery;
  if (!d.next_inventory_at || now >= *d.next_inventory_at) co_await run_inventory(*this, now);
  co_await dispatch_identity_query(*this, now);
}

// Takes in a finished query, good or failed. A failure leaves events empty, so nothing is
// ingested, but the marks are still cleared, the backoff recorded and new due times set.
asio::awaitable<void> SyncManager::handle_nip65_discovery_result(Nip65DiscoveryResult result) {
  auto& d = nip65_discovery;
  const std::string relay = result.relay;
  // The authors come from the result and match those marked at dispatch. Until the marks are gone,
  // the scheduling call at the end would return without asking anything.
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
    const IngestHandles handles = ingest_handles(*this, false);
    for (const auto& event : identity) {
      const ProcessResult outcome =
          co_await SyncManager::process_event_static(relay, event, handles, PersistenceSource::RelaySync);
      // Metadata events are ingested as well, but just a relay list marks its author as found. A
      // duplicate counts, since the relay did deliver the list even if the store already had it.
      if (event.kind == discovery::kRelayListKind &&
          (outcome.kind() == ProcessResult::Kind::Saved || outcome.kind() == ProcessResult::Kind::Duplicate))
        found.insert(event.pubkey);
    }
  }

  // The lists are read back from the store and not taken from the answer, so one that was stored
  // earlier or came from another relay counts too.
  std::unordered_map<pn::PublicKey, pn::Event> stored;
  if (!authors.empty()) {
    pn::Filter filter;
    filter.add_kind(discovery::kRelayListKind);
    for (const auto& author : authors) filter.add_author(author);
    bool ok = false;
    corvex::Events lists;
    co_await stored_events(*this, std::move(filter), ok, lists);
    stored = discovery::latest_relay_lists(lists, authors);
  }

  const discovery::AuthorSet before = d.fallback_authors;
  for (const auto& author : result.authors) {
    // The new due time applies to this relay alone; the same author's entries for other relays are
    // not touched.
    d.author_query_due_at.insert_or_assign({relay, author}, now + nip65_author_retry_after(succeeded, found, author));
    // A stored list ends the fallback. Without one, a successful query puts an author who has
    // threads or repositories on the fallback relays, while a failed query proves nothing about
    // the author and leaves the set as it is.
    if (stored.contains(author)) d.fallback_authors.erase(author);
    else if (succeeded && (d.thread_author_roots.contains(author) || d.author_repositories.contains(author)))
      d.fallback_authors.insert(author);
  }
  bool changed = d.fallback_authors != before;

  const auto policy = relay_list_policy(*this);
  const auto index_keys = index_relays(*this);
  for (auto& [author, list] : stored) {
    // An inventory may have run while the query was out, so an author asked about then need not be
    // a participant now.
    if (!d.participant_authors.contains(author)) continue;
    auto held = d.relay_lists.find(author);
    if (held != d.relay_lists.end() && !newer_relay_list(list, held->second)) continue;
    d.author_inbox_relays[author] = discovery::inbox_relays(list, policy);
    d.author_mailbox_relays[author] = discovery::mailbox_relays(list, policy);
    auto& query = d.author_query_relays[author];
    // Index relays are erased before the outbox relays are added, so one that is also an outbox
    // relay survives: with index {A} and outbox {A, B} the set ends as {A, B}.
    for (const auto& key : index_keys) query.erase(key);
    const auto outbox = query_relays_of(*this, list);
    query.insert(outbox.begin(), outbox.end());
    // Moves the list, so it has to follow the uses of it above.
    d.relay_lists.insert_or_assign(author, std::move(list));
    changed = true;
  }

  if (changed) {
    co_await rebuild_nip65_overlays();
    VESK_LOG_INFO(kTarget, "Updated proactive participant mailbox coverage from NIP-65", lg::field("source", relay),
                  lg::field("authors", result.authors.size()), lg::field("mailbox_relays", d.mailbox_relay_count()),
                  lg::field("fallback_authors", d.fallback_authors.size()));
  }

  std::string retired = relay;
  co_await retire_idle_nip65_discovery_source(std::move(retired));
  // With the marks cleared, this can send the next due query at once, so a backlog is worked off
  // one result after another.
  co_await schedule_nip65_discovery();
}

// Connects discovery to the manager's hooks. The lambdas capture nothing and get the manager as an
// argument, so they hold no reference to the one passed here.
void install_nip65_discovery(SyncManager& manager) {
  manager.handlers.nip65_discovery_result = [](SyncManager& m, Nip65DiscoveryResult result) -> asio::awaitable<void> {
    co_await m.handle_nip65_discovery_result(std::move(result));
  };
  manager.handlers.mailbox_probe_result = [](SyncManager& m, MailboxProbeResult result) -> asio::awaitable<void> {
    co_await m.handle_mailbox_probe_result(std::move(result));
  };
  manager.handlers.discovery_after_add_filters = [](SyncManager& m) -> asio::awaitable<void> {
    // Clearing the time makes the inventory due at once, so the call below picks up the changed
    // indexes without waiting out the interval.
    m.nip65_discovery.next_inventory_at.reset();
    co_await m.schedule_nip65_discovery();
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
  manager.upkeep.schedule_nip65_discovery = [](SyncManager& m) -> asio::awaitable<void> {
    co_await m.schedule_nip65_discovery();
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
