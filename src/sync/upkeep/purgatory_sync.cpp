/*
 * Runs a loop that waits one interval, takes the manager lock and performs one tick, and supplies
 * the bookkeeping functions used to decide what a tick does. Those functions keep no state of
 * their own: the caller passes in the index or the maps of instants, and they edit these in place
 * or return a new list. Time is also handed in, so one call judges its records against a single
 * instant. A hook on manager startup spawns the loop, and a shutdown broadcast ends it between
 * ticks.
 */
#include "src/sync/upkeep/purgatory_sync.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/base/log.hpp"
#include "src/outbound/relay_key.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "src/util/test_seams.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pa = platform::async;
namespace pn = platform::nostr;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";
constexpr std::string_view kTaskHolder = "purgatory_announcement_sync";

bool test_mode() {
  const char* test = std::getenv("VESK_TEST");
  // The match is exact: "true" or "01" leaves the production timings in force.
  return test != nullptr && std::strcmp(test, "1") == 0;
}

// How old a record is; one that lies in the future counts as new.
MonoDuration age(MonoTime now, MonoTime at) { return now > at ? now - at : MonoDuration::zero(); }

}  // namespace

MonoDuration purgatory_announcement_sync_interval() {
  // A test that must see another road re-admit a held announcement's
  // refused dependencies spaces the ticks out: they would come first.
  if (test_mode()) return test_seams::duration("purgatory_announcement_sync").value_or(std::chrono::milliseconds(200));
  return std::chrono::seconds(5);
}

MonoDuration purgatory_dependency_retry_after() {
  if (test_mode()) return std::chrono::seconds(2);
  return std::chrono::seconds(30);
}

MonoDuration dependency_attempt_spacing() {
  // Longer than the 2 s between test passes: passes 2 s and 4 s after an attempt skip the id, and
  // one at 6 s may try it again.
  if (test_mode()) return std::chrono::seconds(6);
  return std::chrono::seconds(30);
}

MonoDuration dependency_relay_retention() {
  if (test_mode()) return std::chrono::seconds(10);
  return std::chrono::seconds(60);
}

std::set<std::string> reconcile_purgatory_relay_ownership(
    RepoSyncIndex& index, const std::vector<std::pair<std::string, std::set<std::string>>>& held) {
  std::unordered_set<std::string> coordinates;
  for (const auto& [coordinate, relays] : held) coordinates.insert(coordinate);
  std::set<std::string> changed;
  for (auto it = index.begin(); it != index.end();) {
    // Only entries marked purgatory_only are removed, so an accepted repository survives even when
    // its coordinate is not held.
    if (it->second.purgatory_only && !coordinates.contains(it->first)) {
      changed.insert(it->second.relays.begin(), it->second.relays.end());
      it = index.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [coordinate, relays] : held) {
    auto [entry, inserted] = index.try_emplace(coordinate);
    // The mark is set on new entries alone. An existing entry without it belongs to an accepted
    // repository, and the check below leaves its relays untouched.
    if (inserted) entry->second.purgatory_only = true;
    RepoSyncNeeds& needs = entry->second;
    if (!needs.purgatory_only) continue;
    const std::unordered_set<std::string> wanted(relays.begin(), relays.end());
    if (needs.relays == wanted) continue;
    // Both the old and the new relays are reported, because a relay that lost the coordinate has
    // changed needs too: going from {a, b} to {b, c} yields a, b and c.
    changed.insert(needs.relays.begin(), needs.relays.end());
    changed.insert(relays.begin(), relays.end());
    needs.relays = wanted;
  }
  return changed;
}

std::vector<pn::Event> select_purgatory_dependency_events(std::vector<pn::Event> events,
                                                          std::unordered_map<pn::EventId, MonoTime>& selections,
                                                          MonoTime now, MonoDuration spacing, std::size_t limit) {
  std::unordered_set<pn::EventId> held;
  for (const auto& event : events) held.insert(event.id);
  // Pruning by held ids keeps the map from growing as announcements come and go.
  std::erase_if(selections, [&](const auto& entry) { return !held.contains(entry.first); });
  // The comparator reads selections, so the map must not change during the sort; new picks are
  // recorded only after the picking loop.
  std::stable_sort(events.begin(), events.end(), [&](const pn::Event& a, const pn::Event& b) {
    const bool a_new = !selections.contains(a.id);
    const bool b_new = !selections.contains(b.id);
    if (a_new != b_new) return a_new;
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return b.id < a.id;
  });
  std::vector<pn::Event> picked;
  for (auto& event : events) {
    if (picked.size() >= limit) break;
    auto it = selections.find(event.id);
    // An event that is not yet due takes no slot: with a limit of 2 and the first of three events
    // still waiting, the other two are picked.
    if (it != selections.end() && age(now, it->second) < spacing) continue;
    picked.push_back(std::move(event));
  }
  for (const auto& event : picked) selections[event.id] = now;
  return picked;
}

std::vector<pn::EventId> reserve_dependency_attempts(std::unordered_map<pn::EventId, MonoTime>& records,
                                                     const std::vector<pn::EventId>& ids, MonoTime now,
                                                     MonoDuration spacing) {
  std::erase_if(records, [&](const auto& record) { return age(now, record.second) >= kDependencyAttemptPruneAge; });
  std::vector<pn::EventId> reserved;
  for (const auto& id : ids) {
    auto it = records.find(id);
    // With a spacing of 30 s and a record at 100 s, the id is skipped at 129 s and reserved at 130
    // s.
    if (it != records.end() && age(now, it->second) < spacing) continue;
    // Recording inside the loop makes a repeated id in the same call find an age of zero and be
    // skipped, as long as spacing is above zero.
    records[id] = now;
    reserved.push_back(id);
  }
  return reserved;
}

std::vector<std::vector<pn::EventId>> chunk_event_ids(const std::set<pn::EventId>& ids, std::size_t size) {
  std::vector<std::vector<pn::EventId>> chunks;
  if (size == 0) size = 1;
  for (const auto& id : ids) {
    // A chunk is opened only when an id needs it, so no ids give no chunks, and 250 ids at size
    // 100 give 100, 100 and 50.
    if (chunks.empty() || chunks.back().size() >= size) chunks.emplace_back();
    chunks.back().push_back(id);
  }
  return chunks;
}

void retain_dependency_relay(std::unordered_map<std::string, MonoTime>& retained, const std::string& key,
                             MonoTime until) {
  retained[key] = until;
  while (retained.size() > kMaxRetainedDependencyRelays) {
    auto oldest = retained.end();
    for (auto it = retained.begin(); it != retained.end(); ++it) {
      // The relay just set is never the one dropped, even if its instant is the earliest.
      if (it->first == key) continue;
      // Equal instants fall back to the smaller key, so the choice does not depend on the map's
      // hash order.
      if (oldest == retained.end() || it->second < oldest->second ||
          (it->second == oldest->second && it->first < oldest->first))
        oldest = it;
    }
    if (oldest == retained.end()) break;
    retained.erase(oldest);
  }
}

std::vector<AddFilters> order_relay_actions(std::vector<AddFilters> actions,
                                            const std::unordered_map<std::string, MonoTime>& retained,
                                            const std::unordered_set<std::string>& refused) {
  // Both sets hold canonical keys: an action is matched by its own.
  std::vector<std::pair<bool, AddFilters>> kept;
  for (auto& action : actions) {
    auto key = canonical_relay_key(action.relay_url);
    if (!key || refused.contains(*key)) continue;
    kept.emplace_back(retained.contains(*key), std::move(action));
  }
  // Stability keeps the planned order within both halves: a, B, c, D with B and D retained becomes
  // B, D, a, c.
  std::stable_partition(kept.begin(), kept.end(), [](const auto& entry) { return entry.first; });
  std::vector<AddFilters> out;
  out.reserve(kept.size());
  for (auto& entry : kept) out.push_back(std::move(entry.second));
  return out;
}

// ---- the task

asio::awaitable<void> SyncManager::purgatory_announcement_tick() {
  // The steps run one after another under the lock the task holds, so a slow step delays the later
  // ones and whoever else waits for the manager.
  VESK_LOG_DEBUG(kTarget, "Purgatory announcement sync tick: announcements");
  co_await sync_purgatory_announcements_to_index();
  if (private_access) {
    VESK_LOG_DEBUG(kTarget, "Purgatory announcement sync tick: private membership");
    co_await reconcile_private_membership();
  }
  VESK_LOG_DEBUG(kTarget, "Purgatory announcement sync tick: missing-event recovery");
  co_await tick_missing_event_recovery();
  VESK_LOG_DEBUG(kTarget, "Purgatory announcement sync tick: descendant sync");
  co_await tick_descendant_sync();
}

asio::awaitable<void> run_purgatory_announcement_sync(std::shared_ptr<SharedSyncManager> manager,
                                                      pa::BroadcastReceiver<ShutdownSignal> shutdown) {
  const auto interval = purgatory_announcement_sync_interval();
  for (;;) {
    // A signal, a closed broadcast or a receiver that fell behind all end
    // the task; only the deadline passing means another tick. The next
    // tick starts one interval after this one ended.
    auto signal = co_await shutdown.recv_until(std::chrono::steady_clock::now() + interval);
    if (signal || signal.error().kind() != platform::ErrorKind::Timeout) {
      VESK_LOG_DEBUG(kTarget, "Purgatory announcement sync timer received shutdown signal");
      co_return;
    }
    // The guard lives until the end of the loop body, so the lock is free during the next wait. A
    // shutdown sent in mid-tick is noticed only after that tick ends.
    auto m = co_await manager->lock(kTaskHolder);
    co_await m->purgatory_announcement_tick();
  }
}

void install_purgatory_sync(SyncManager& manager) {
  // The earlier hook is copied before being replaced and is called first, so tasks installed
  // before this one still start. Installing twice would spawn two loops.
  auto earlier = manager.startup.start_periodic_tasks;
  manager.startup.start_periodic_tasks = [earlier](const std::shared_ptr<SharedSyncManager>& shared,
                                                   pa::TaskGroup& group,
                                                   pa::BroadcastSender<ShutdownSignal>& shutdown) {
    if (earlier) earlier(shared, group, shutdown);
    // Subscribing here, before the coroutine is handed to the group, means a signal sent before
    // its first wait is not missed.
    group.spawn("purgatory announcement sync", run_purgatory_announcement_sync(shared, shutdown.subscribe()));
  };
}

}  // namespace vesk::sync
