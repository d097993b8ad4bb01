#pragma once
// The sync engine's periodic work that no relay message triggers, one tick
// every 5 s (200 ms in test mode) under the manager mutex: announcements
// held in purgatory kept covered and their refused dependencies repaired
// (re-evaluated from the hot cache, or fetched by id from the relays that
// may hold them), the private-mode member set, the recovery of events a
// historic batch left missing, and the thread (descendant) coverage of one
// relay per tick.
//
// The pure helpers below are what the tick decides with; the tick itself
// and the detached tasks it spawns are SyncManager methods.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/async/broadcast.hpp"
#include "platform/async/task_group.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/filter.hpp"
#include "src/sync/manager/manager_channels.hpp"
#include "src/sync/manager/sync_state.hpp"
#include "src/sync/planning/algorithms.hpp"
#include "src/sync/planning/descendant_frontier.hpp"
#include "src/sync/planning/filters.hpp"
#include "src/util/clock.hpp"

namespace vesk::sync {

class SharedSyncManager;
struct SyncManager;

// ---- timings (test mode: VESK_TEST exactly "1", read at each call)
// Between ticks: 5 s, or 200 ms (VESK_TEST_PURGATORY_ANNOUNCEMENT_SYNC_MS).
MonoDuration purgatory_announcement_sync_interval();
// Between dependency passes over one held announcement: 30 s, or 2 s.
MonoDuration purgatory_dependency_retry_after();
// Between attempts at one dependency event id: 30 s, or 6 s.
MonoDuration dependency_attempt_spacing();
// How long a relay named as a dependency source stays wanted: 60 s, or 10 s.
MonoDuration dependency_relay_retention();
inline constexpr std::chrono::seconds kDependencyAttemptPruneAge{3600};

// ---- bounds on what held (untrusted) announcements can make us do
inline constexpr std::size_t kDependencyPassAnnouncements = 32;
// Relays one announcement's pass may retain, register and connect: the
// announcement's own relays first, then the refused entries' relay hints.
inline constexpr std::size_t kMaxDependencyCandidateRelays = 16;
// Entries of dependency_relays_retained_until; the one retained for the
// shortest time goes first.
inline constexpr std::size_t kMaxRetainedDependencyRelays = 64;
// Maintainer keys one pass walks through the maintainer closure.
inline constexpr std::size_t kMaxMaintainerKeysPerPass = 256;
inline constexpr std::size_t kDependencyChunkIds = 100;
inline constexpr std::chrono::seconds kDependencyFetchTimeout{5};
inline constexpr std::chrono::seconds kRecoveryFetchTimeout{10};

// The held announcements' coordinates and relays made into state-only
// entries of the repository index; entries of accepted repositories stay
// as they are. The relays whose needs changed, relay texts compared as the
// announcements list them.
std::set<std::string> reconcile_purgatory_relay_ownership(
    RepoSyncIndex& index, const std::vector<std::pair<std::string, std::set<std::string>>>& held);

// Never-picked announcements first, then the newest, then the larger id;
// each due one (never picked, or picked at least `spacing` ago) up to
// `limit`, in that order. Selections of announcements no longer held go;
// the picked ones are recorded at `now`.
std::vector<platform::nostr::Event> select_purgatory_dependency_events(
    std::vector<platform::nostr::Event> events,
    std::unordered_map<platform::nostr::EventId, MonoTime>& selections, MonoTime now, MonoDuration spacing,
    std::size_t limit);

// When each dependency event id was last attempted (a re-evaluation or a
// fetch by id). Shared with detached refetch tasks: the mutex is held for
// short sections only, never across a wait.
struct DependencyRefetchAttempts {
  std::mutex mu;
  std::unordered_map<platform::nostr::EventId, MonoTime> at;  // guarded by mu
};

// Under the caller's lock: prunes records kDependencyAttemptPruneAge old,
// then records `now` for each id (in order) without a record younger than
// `spacing`. The ids recorded now, each once, in order.
std::vector<platform::nostr::EventId> reserve_dependency_attempts(
    std::unordered_map<platform::nostr::EventId, MonoTime>& records,
    const std::vector<platform::nostr::EventId>& ids, MonoTime now, MonoDuration spacing);

// What one tick asks one relay for by id, and the identifiers it serves.
struct DependencyBatch {
  std::set<platform::nostr::EventId> event_ids;
  std::set<std::string> identifiers;
};
using DependencyBatches = std::map<std::string, DependencyBatch>;

// Consecutive chunks of at most `size` ids, in order.
std::vector<std::vector<platform::nostr::EventId>> chunk_event_ids(const std::set<platform::nostr::EventId>& ids,
                                                                   std::size_t size);

// Sets the relay's retention to `until`; beyond kMaxRetainedDependencyRelays
// entries the one with the earliest instant (another relay) is dropped.
void retain_dependency_relay(std::unordered_map<std::string, MonoTime>& retained, const std::string& key,
                             MonoTime until);

// The relay actions one tick may take, in order: actions without a relay
// key and those for refused outbound targets dropped, actions of retained
// dependency relays first, the rest in their order.
std::vector<AddFilters> order_relay_actions(std::vector<AddFilters> actions,
                                            const std::unordered_map<std::string, MonoTime>& retained,
                                            const std::unordered_set<std::string>& refused);

// ---- descendant thread coverage
// The non-Essential core filters of the repositories and roots, then the
// frontier's id and coordinate filters, stably sorted by tier.
std::vector<TieredFilter> tiered_auxiliary_filters(const RepoCoordinates& coordinates, const RootEventIds& roots,
                                                   const DescendantFrontier& frontier, Since since);
// The filters of every tier.
std::vector<platform::nostr::Filter> complete_auxiliary_fallback(const std::vector<TieredFilter>& tiered);

struct LiveTierSplit {
  std::vector<platform::nostr::Filter> live;
  std::vector<platform::nostr::Filter> rotated;
};
using AdmitsLiveGroups = std::function<bool(const std::vector<std::vector<platform::nostr::Filter>>&)>;
// Whole tiers 1 to 4, in turn, while `admits` takes the live groups of the
// live set with the tier added; everything else rotates.
LiveTierSplit split_live_tier_prefix(const std::vector<TieredFilter>& tiered, std::size_t max_filters,
                                     const AdmitsLiveGroups& admits);

// Of the targets that hold roots or repositories (capped_thread_target_keys),
// in byte order, those Connected or ConnectedHistoricSyncFailures whose
// subscriptions are not paused.
std::vector<std::string> eligible_descendant_relays(const std::set<std::string>& thread_targets,
                                                    const RelayStates& states,
                                                    const std::function<bool(const std::string&)>& paused);

// ---- the task
boost::asio::awaitable<void> run_purgatory_announcement_sync(
    std::shared_ptr<SharedSyncManager> manager, platform::async::BroadcastReceiver<ShutdownSignal> shutdown);

// Chains the task onto the manager's periodic tasks.
void install_purgatory_sync(SyncManager& manager);

}  // namespace vesk::sync
