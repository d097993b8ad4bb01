// Announcements held in purgatory: the relays they list sync their
// repositories at the state-only level, their refused dependencies (the
// maintainers' announcements and state events) are judged again when the
// hot cache still holds them and fetched by id from the relays that may
// hold them when it does not, and one pending relay action is handled.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>

#include "platform/async/notify.hpp"
#include "platform/base/log.hpp"
#include "src/nostr/events/announcement.hpp"
#include "src/outbound/relay_key.hpp"
#include "src/purgatory/purgatory.hpp"
#include "src/sync/ingest/session_processor.hpp"
#include "src/sync/manager/sync_manager.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pn = platform::nostr;
using nostr::events::RepositoryAnnouncement;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";
constexpr pn::Kind kAnnouncementKind = 30617;
constexpr pn::Kind kStateKind = 30618;

using PendingReevaluations = std::vector<std::pair<std::string, pn::Event>>;

// Relay texts in the order they were named, each once.
struct RelayCandidates {
  // Order carries weight: reprocess_purgatory_announcement_dependencies walks this list and stops
  // at kMaxDependencyCandidateRelays, so relays named earlier win the limited places.
  std::vector<std::string> order;
  std::unordered_set<std::string> seen;
  void add(const std::string& text) {
    // Compares the raw text, so two spellings of one relay both stay; they are merged later, when
    // each text becomes a canonical key.
    if (seen.insert(text).second) order.push_back(text);
  }
};

// The first "d" tag decides, even without a value: [["d"], ["d", "x"]] gives nothing here and does
// not go on to "x".
std::optional<std::string> first_d_value(const pn::Event& event) {
  for (const auto& tag : event.tags)
    if (!tag.empty() && tag[0] == "d") {
      if (tag.size() > 1) return tag[1];
      return std::nullopt;
    }
  return std::nullopt;
}

// ---- the refetch task

struct ChunkResult {
  std::string relay;
  std::size_t repository_count = 0;
  std::size_t requested = 0;
  // Unset until fetch_chunk writes it. A set value may still hold an error, so a reader has to
  // check both layers before taking the events.
  std::optional<platform::Result<std::vector<pn::Event>>> outcome;
};

// Shared by the refetch task and its chunk coroutines. Each chunk writes only the slot it was
// given and lowers the count by one.
struct ChunkBoard {
  std::mutex mu;
  std::vector<ChunkResult> results;  // guarded by mu
  std::size_t remaining = 0;         // guarded by mu
  // Signalled after each finished chunk, not just the last one, so the waiter has to check the
  // count again after waking.
  platform::async::Notify done;
};

asio::awaitable<void> fetch_chunk(RelayConnection connection, std::vector<pn::EventId> ids, std::size_t slot,
                                  std::shared_ptr<ChunkBoard> board) {
  pn::Filter filter;
  filter.ids.emplace(ids.begin(), ids.end());
  // An id names one event, so a complete answer never needs more than this many.
  filter.limit = ids.size();
  auto fetched = co_await connection.fetch_events(std::move(filter), kDependencyFetchTimeout);
  // Only what was asked for goes on to the pipeline.
  if (fetched) {
    const std::unordered_set<pn::EventId> asked(ids.begin(), ids.end());
    std::erase_if(*fetched, [&](const pn::Event& event) { return !asked.contains(event.id); });
  }
  {
    // The outcome is stored and the count lowered under one lock, so a waiter that reads zero
    // finds every slot filled.
    std::lock_guard lk(board->mu);
    board->results[slot].outcome = std::move(fetched);
    --board->remaining;
  }
  board->done.notify_all();
}

// What the detached task works on is handed over here by value, so it runs without touching the
// manager's connection map, which may change meanwhile.
struct RefetchInputs {
  DependencyBatches batches;
  std::unordered_map<std::string, RelayConnection> connections;
  IngestHandles handles;
  std::shared_ptr<DependencyRefetchAttempts> attempts;
};

// Runs the fetches of all chunks side by side, waits for the last one and then judges everything
// in one call. Joining first lets an announcement from one relay go ahead of a state event that
// another relay delivered earlier.
asio::awaitable<void> run_dependency_refetch(RefetchInputs in) {
  auto board = std::make_shared<ChunkBoard>();
  struct Request {
    RelayConnection connection;
    std::vector<pn::EventId> ids;
  };
  std::vector<Request> requests;
  for (const auto& [relay, batch] : in.batches) {
    auto found = in.connections.find(relay);
    if (found == in.connections.end()) continue;
    for (auto& chunk : chunk_event_ids(batch.event_ids, kDependencyChunkIds)) {
      // Both lists grow together, so index i names the same chunk in requests and in results;
      // fetch_chunk relies on that for its slot.
      board->results.push_back(ChunkResult{relay, batch.identifiers.size(), chunk.size(), std::nullopt});
      requests.push_back(Request{found->second, std::move(chunk)});
    }
  }
  // Has to be set before the first spawn, since a chunk that finished earlier would count down
  // from zero. No chunk runs yet, so the lock is not needed. With no requests the wait loop ends
  // at its first check.
  board->remaining = requests.size();
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < requests.size(); ++i)
    asio::co_spawn(executor, fetch_chunk(requests[i].connection, std::move(requests[i].ids), i, board),
                   asio::detached);
  for (;;) {
    // The ticket is taken before the count is read. The other way round, a chunk finishing between
    // the check and the wait could signal with nobody subscribed, and the loop might sleep for
    // good.
    auto ticket = board->done.subscribe();
    {
      std::lock_guard lk(board->mu);
      if (board->remaining == 0) break;
    }
    co_await ticket.wait();
  }

  PendingReevaluations fetched;
  std::vector<ChunkResult> results;
  {
    std::lock_guard lk(board->mu);
    results = std::move(board->results);
  }
  for (auto& result : results) {
    // One relay's failure costs only its own chunk; the events the others delivered are still
    // processed.
    if (!result.outcome || !*result.outcome) {
      const std::string error = result.outcome ? result.outcome->error().display() : "no answer";
      VESK_LOG_WARN(kTarget, "Failed to refetch batched purgatory dependencies", lg::field("relay", result.relay),
                    lg::field("repository_count", result.repository_count),
                    lg::field("event_count", result.requested), lg::field("error", error));
      continue;
    }
    auto& events = **result.outcome;
    VESK_LOG_INFO(kTarget, "Fetched purgatory dependencies by exact event ID", lg::field("relay", result.relay),
                  lg::field("repository_count", result.repository_count),
                  lg::field("requested_count", result.requested), lg::field("fetched_count", events.size()));
    for (auto& event : events) fetched.emplace_back(result.relay, std::move(event));
  }
  if (fetched.empty()) co_return;
  co_await SyncManager::process_purgatory_dependency_events(std::move(fetched), std::move(in.handles),
                                                            std::move(in.attempts));
}

}  // namespace

// One pass brings the repository index in line with the held announcements, retries their refused
// dependencies and hands on at most one relay action. Actions left over are not stored; the next
// pass computes them afresh.
asio::awaitable<void> SyncManager::sync_purgatory_announcements_to_index() {
  std::vector<std::pair<std::string, std::set<std::string>>> held;
  std::vector<pn::Event> events;
  // Without a purgatory both lists stay empty, yet the reconcile below still runs, against an
  // empty list.
  if (purgatory) {
    held = purgatory->announcements_for_sync();
    events = purgatory->announcement_events_for_sync();
  }
  std::set<std::string> changed;
  {
    // The write lock covers the reconcile alone and is released before the recompute steps, which
    // suspend.
    auto guard = co_await repository_index->lock.write();
    changed = reconcile_purgatory_relay_ownership(repository_index->value, held);
  }
  // The recompute works on relay keys; texts naming the same relay once.
  // Every held announcement lists this service: our own relay is never
  // synced from.
  std::set<std::string> changed_keys;
  for (const auto& text : changed)
    if (auto key = canonical_relay_key(text); key && !is_own_sync_target(*key, service_domain))
      changed_keys.insert(std::move(*key));
  for (const auto& key : changed_keys) {
    // Leaving the loop at the first key reports the missing step once instead of once per relay.
    if (!steps.recompute) {
      upkeep.note_missing("recompute");
      break;
    }
    std::string target = key;
    co_await steps.recompute(*this, std::move(target));
  }
  // With nothing held the pass ends without a relay action, but relays whose ownership changed
  // have been recomputed by now.
  if (held.empty() && events.empty()) co_return;

  auto picked = select_purgatory_dependency_events(std::move(events), purgatory_dependency_selections,
                                                   std::chrono::steady_clock::now(),
                                                   purgatory_dependency_retry_after(), kDependencyPassAnnouncements);
  DependencyBatches batches;
  // One map gathers the missing ids of all picked announcements, so those that share a relay also
  // share its requests, and a single refetch task serves them all.
  for (const auto& announcement : picked) co_await reprocess_purgatory_announcement_dependencies(announcement, batches);
  co_await spawn_batched_purgatory_dependency_refetch(std::move(batches));

  RelayTargets targets;
  co_await derive_targets(targets);
  std::vector<AddFilters> actions;
  {
    // Both locks are held together so that the actions are computed from batches and relay states
    // of the same moment. They are released before the action is applied.
    auto batches_guard = co_await pending_batches->lock.read();
    auto states_guard = co_await relay_states->lock.read();
    actions = compute_actions(targets, pending_batches->value, relay_states->value);
  }
  // A held announcement that lists this service names our own relay too;
  // there is nothing to sync from ourselves.
  std::erase_if(actions, [&](const AddFilters& a) { return is_own_sync_target(a.relay_url, service_domain); });
  actions = order_relay_actions(std::move(actions), dependency_relays_retained_until, rejected_outbound_targets);
  if (actions.empty()) co_return;
  AddFilters action = std::move(actions.front());
  VESK_LOG_INFO(kTarget, "Purgatory sync timer: processing one bounded relay action", lg::field("relay", action.relay_url),
                lg::field("full_repos", action.items.full_repos.size()),
                lg::field("state_only_repos", action.items.state_only_repos.size()));
  if (!upkeep.apply_sync_filters) {
    upkeep.note_missing("apply_sync_filters");
    co_return;
  }
  co_await upkeep.apply_sync_filters(*this, std::move(action));
}

// Walks the maintainers breadth first from the announcement's author. Refused events still in the
// hot cache are judged again right here; those known only by id are added to `batches`, under
// relays that are connected now. The caller starts the actual fetch.
asio::awaitable<void> SyncManager::reprocess_purgatory_announcement_dependencies(const pn::Event& announcement,
                                                                                 DependencyBatches& batches) {
  auto parsed = RepositoryAnnouncement::from_event(announcement);
  if (!parsed) {
    VESK_LOG_WARN(kTarget, "Failed to parse purgatory announcement for dependency retry",
                  lg::field("event_id", announcement.id.hex()), lg::field("error", parsed.error()));
    co_return;
  }
  const std::string identifier = parsed->identifier;
  // Stands in as the source of events judged again from the hot cache, which no relay delivers in
  // this pass.
  const std::string source = "ws://" + service_domain;

  std::deque<std::string> queue;
  queue.push_back(announcement.pubkey.hex());
  for (auto& m : parsed->listed_maintainers()) queue.push_back(std::move(m));
  std::unordered_set<pn::PublicKey> visited;
  RelayCandidates candidates;
  // The announcement's own relays go in first and so come before index hints when the relay cap is
  // reached.
  for (const auto& relay : parsed->relays) candidates.add(relay);
  std::set<pn::EventId> missing;
  PendingReevaluations pending;

  // Splits one key's refused events: those with a full copy go to `pending`, the rest to
  // `missing`. With ids A and B and a hot copy of A, A is judged again and only B is fetched.
  const auto gather = [&](const pn::PublicKey& key, EventType type) {
    if (!rejected_index) return;
    for (const auto& hint : rejected_index->dependency_relay_hints(key, identifier, type)) candidates.add(hint);
    auto lists = rejected_index->dependency_candidates(key, identifier, type);
    std::unordered_set<pn::EventId> full;
    for (auto& event : lists.hot_events) {
      // The id has to be noted before the event is moved away.
      full.insert(event.id);
      pending.emplace_back(source, std::move(event));
    }
    for (const auto& id : lists.ids)
      if (!full.contains(id)) missing.insert(id);
  };

  bool cut = false;
  while (!queue.empty()) {
    const std::string text = std::move(queue.front());
    queue.pop_front();
    auto key = pn::PublicKey::from_hex(text);
    if (!key) {
      VESK_LOG_WARN(kTarget, "Invalid maintainer public key in purgatory announcement", lg::field("maintainer_hex", text),
                    lg::field("error", key.error().display()));
      continue;
    }
    // Compared as parsed keys. This also ends cycles: when A lists B and B lists A, the second A
    // is skipped.
    if (visited.contains(*key)) continue;
    // Held announcements are anyone's: the closure they make us walk is
    // bounded.
    if (visited.size() >= kMaxMaintainerKeysPerPass) {
      // Only a new valid key reaches this point, so repeated or malformed entries neither use up
      // the limit nor cause the warning.
      cut = true;
      break;
    }
    visited.insert(*key);
    gather(*key, EventType::Announcement);
    gather(*key, EventType::State);
    // Without a database the walk stops at the author and the maintainers this announcement lists.
    if (!database) continue;
    pn::Filter accepted;
    accepted.kinds.emplace(std::set<pn::Kind>{kAnnouncementKind});
    accepted.authors.emplace(std::set<pn::PublicKey>{*key});
    // Only stored announcements for the same identifier extend the walk. A refused one may add
    // relay hints through the index, but its maintainers are not followed.
    accepted.tags['d'].insert(identifier);
    auto stored = co_await database->query(std::move(accepted));
    if (!stored) {
      VESK_LOG_WARN(kTarget, "Failed to resolve accepted transitive maintainer announcements",
                    lg::field("maintainer", text), lg::field("identifier", identifier),
                    lg::field("error", stored.error().display()));
      continue;
    }
    for (const auto& event : *stored) {
      auto transitive = RepositoryAnnouncement::from_event(event);
      if (!transitive) continue;
      for (auto& m : transitive->listed_maintainers()) queue.push_back(std::move(m));
      for (const auto& relay : transitive->relays) candidates.add(relay);
    }
  }
  if (cut)
    VESK_LOG_WARN(kTarget, "Maintainer closure of purgatory announcement cut short",
                  lg::field("event_id", announcement.id.hex()), lg::field("identifier", identifier),
                  lg::field("maintainer_limit", kMaxMaintainerKeysPerPass));
  // The author's states were first read before the queries above suspended; this second look also
  // finds one refused since then. Repeats are harmless, as `missing` is a set and processing skips
  // ids it has handled.
  gather(announcement.pubkey, EventType::State);

  if (!pending.empty()) {
    const auto reserved = reserve_dependency_refetch_attempts(pending);
    // Events whose attempt was not granted are left out of this pass and stay in the refused
    // index.
    std::erase_if(pending, [&](const auto& pair) { return !reserved.contains(pair.second.id); });
    if (!pending.empty()) {
      // These events come from the cache, not from a session known to verify them, so
      // road_verified stays false.
      IngestHandles handles = ingest_handles(*this, false);
      auto attempts = dependency_refetch_attempts;
      co_await process_purgatory_dependency_events(std::move(pending), std::move(handles), std::move(attempts));
    }
  }
  if (missing.empty()) co_return;

  std::vector<std::string> sources;
  std::unordered_set<std::string> used;
  bool capped = false;
  const auto until = std::chrono::steady_clock::now() + dependency_relay_retention();
  for (const auto& text : candidates.order) {
    auto key = canonical_relay_key(text);
    if (!key) {
      VESK_LOG_WARN(kTarget, "Ignoring invalid rejected dependency source relay", lg::field("relay", text),
                    lg::field("error", key.error().display()));
      continue;
    }
    // This service's own relay holds nothing it would fetch from itself.
    if (used.contains(*key) || is_own_sync_target(*key, service_domain)) continue;
    // Tested after the duplicate check, so a repeated relay does not count as capped.
    if (used.size() >= kMaxDependencyCandidateRelays) {
      capped = true;
      break;
    }
    // The place is taken before registration, so a relay that fails to register still counts
    // toward the cap.
    used.insert(*key);
    // Applies to relays already connected as well, so each use pushes their retention forward.
    retain_dependency_relay(dependency_relays_retained_until, *key, until);
    if (!connections.contains(*key)) {
      std::string address = *key;
      const bool registered = co_await register_relay(std::move(address), false, false);
      if (!registered) continue;
      std::string scheduled = *key;
      // This only schedules the connection. A relay not connected by the status check below gets
      // no ids in this pass.
      co_await schedule_connect_relay(std::move(scheduled));
    }
    sources.push_back(std::move(*key));
  }
  if (capped)
    VESK_LOG_WARN(kTarget, "Dependency source relays of purgatory announcement capped",
                  lg::field("event_id", announcement.id.hex()), lg::field("identifier", identifier),
                  lg::field("relay_limit", kMaxDependencyCandidateRelays));

  std::vector<std::string> connected;
  {
    auto guard = co_await relay_states->lock.read();
    for (const auto& key : sources) {
      auto it = relay_states->value.find(key);
      if (it == relay_states->value.end()) continue;
      const auto status = it->second.status;
      if (status == RelaySyncStatus::Syncing || status == RelaySyncStatus::Connected ||
          status == RelaySyncStatus::ConnectedHistoricSyncFailures)
        connected.push_back(key);
    }
  }
  for (const auto& key : connected) {
    // Nothing tells which relay holds which event, so each connected one is asked for the whole
    // set: three missing ids and two relays make six requested ids. Extra copies are dropped
    // during processing.
    DependencyBatch& batch = batches[key];
    batch.event_ids.insert(missing.begin(), missing.end());
    batch.identifiers.insert(identifier);
  }
}

// Returns the subset of pending ids that may be tried now. It uses the same attempt times as the
// refetch, so judging from the cache and fetching from relays share one spacing.
std::unordered_set<pn::EventId> SyncManager::reserve_dependency_refetch_attempts(const PendingReevaluations& pending) {
  std::vector<pn::EventId> ids;
  ids.reserve(pending.size());
  for (const auto& [source, event] : pending) ids.push_back(event.id);
  std::vector<pn::EventId> reserved;
  {
    std::lock_guard lk(dependency_refetch_attempts->mu);
    reserved = reserve_dependency_attempts(dependency_refetch_attempts->at, ids, std::chrono::steady_clock::now(),
                                           dependency_attempt_spacing());
  }
  return {reserved.begin(), reserved.end()};
}

asio::awaitable<void> SyncManager::process_purgatory_dependency_events(PendingReevaluations pending,
                                                                       IngestHandles handles,
                                                                       std::shared_ptr<DependencyRefetchAttempts> attempts) {
  // Announcements go first because a state event may depend on one from the same set. The order
  // within each group is kept: state S, announcement A, state T becomes A, S, T.
  std::stable_partition(pending.begin(), pending.end(),
                        [](const auto& pair) { return pair.second.kind == kAnnouncementKind; });
  std::unordered_set<pn::EventId> handled;
  for (const auto& [source, event] : pending) {
    // Several relays may deliver the same event; the first copy in this order is the one judged.
    if (!handled.insert(event.id).second) continue;
    const ProcessResult result = co_await process_event_static(source, event, handles, PersistenceSource::RelaySync);
    // A settled event leaves both the refused index and the attempt times. Any other result keeps
    // both, so a later pass can try again once the spacing allows.
    if (result.settles_refused_entry()) {
      if (handles.index) handles.index->remove(event.id);
      if (attempts) {
        std::lock_guard lk(attempts->mu);
        attempts->at.erase(event.id);
      }
    }
    if (result.newly_held() && event.kind == kStateKind && handles.purgatory)
      if (auto identifier = first_d_value(event)) handles.purgatory->enqueue_sync_immediate(*identifier);
  }
}

// Trims the batches to what can be asked now and starts the fetch detached; it returns without
// waiting for any answer.
asio::awaitable<void> SyncManager::spawn_batched_purgatory_dependency_refetch(DependencyBatches batches) {
  // Runs before the reservation, so ids left without a usable relay do not spend an attempt.
  // Connections are checked again because the batches were filled across several suspensions.
  std::erase_if(batches, [&](const auto& entry) {
    return entry.second.event_ids.empty() || !connections.contains(entry.first) ||
           (health_tracker && health_tracker->is_subscription_paused(entry.first));
  });
  if (batches.empty()) co_return;
  std::vector<pn::EventId> ids;
  // An id wanted from several relays appears several times here. The reservation is per id, so a
  // granted id stays in each of its batches.
  for (const auto& [relay, batch] : batches) ids.insert(ids.end(), batch.event_ids.begin(), batch.event_ids.end());
  std::unordered_set<pn::EventId> reserved;
  {
    std::lock_guard lk(dependency_refetch_attempts->mu);
    auto now_reserved = reserve_dependency_attempts(dependency_refetch_attempts->at, ids,
                                                    std::chrono::steady_clock::now(), dependency_attempt_spacing());
    reserved.insert(now_reserved.begin(), now_reserved.end());
  }
  if (reserved.empty()) co_return;
  for (auto& [relay, batch] : batches) std::erase_if(batch.event_ids, [&](const auto& id) { return !reserved.contains(id); });
  std::erase_if(batches, [](const auto& entry) { return entry.second.event_ids.empty(); });

  RefetchInputs inputs;
  // Each remaining relay passed the connection check above and nothing has suspended since, so
  // at() finds it. The loop has to run before the batches are moved out.
  for (const auto& [relay, batch] : batches) inputs.connections.emplace(relay, connections.at(relay));
  inputs.batches = std::move(batches);
  inputs.handles = ingest_handles(*this, false);
  inputs.attempts = dependency_refetch_attempts;
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_dependency_refetch(std::move(inputs)), asio::detached);
}

}  // namespace vesk::sync
