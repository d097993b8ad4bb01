/*
 * Keeps, for each relay, the event ids still missing and decides when to ask for them again.
 * register_ids fills an entry, begin_attempt hands out a slice of ids and marks the relay as
 * running, and complete_attempt removes what was accounted for, charges the rest and sets the next
 * time. An entry disappears once nothing is pending. The class takes no lock itself, so callers
 * must serialise access. can_restore_health only ever turns from true to false during an entry's
 * life.
 */
#include "src/sync/history/missing_events.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vesk::sync {

namespace pn = platform::nostr;

namespace missing_events {

namespace {
bool test_mode() {
  // Only the exact value "1" switches to the short test timings. The variable is read on each
  // call.
  const char* test = std::getenv("VESK_TEST");
  return test != nullptr && std::strcmp(test, "1") == 0;
}
}  // namespace

std::chrono::nanoseconds base_backoff() {
  if (test_mode()) return std::chrono::milliseconds(500);
  return std::chrono::seconds(30);
}

std::chrono::nanoseconds backoff_cap() {
  if (test_mode()) return std::chrono::seconds(5);
  return std::chrono::seconds(900);
}

// Doubles the base for each step up to the cap. With the 30 s base, exponent 1 gives 60 s, 4 gives
// 480 s, and 5 would give 960 s but is cut to 900 s.
std::chrono::nanoseconds backoff_for(std::uint32_t exponent) {
  const std::uint32_t shift = std::min(exponent, kMaxBackoffExponent);
  const auto base = base_backoff();
  const auto cap = backoff_cap();
  // base < 2^35 ns and shift <= 16: the shift cannot overflow 63 bits.
  const auto scaled = std::chrono::nanoseconds(base.count() << shift);
  return std::min(scaled, cap);
}

}  // namespace missing_events

namespace {

MonoTime after(MonoTime now, std::chrono::nanoseconds d) {
  return saturating_add(now, std::chrono::duration_cast<MonoDuration>(d));
}

// Drops from the queue every id no longer pending, keeping the order.
void prune_queue(RelayRecoveryState& state) {
  std::erase_if(state.queue, [&](const pn::EventId& id) { return !state.pending.contains(id); });
}

}  // namespace

RecoveryRegistration MissingEventRecoveryIndex::register_ids(const std::string& relay, std::uint64_t batch_id,
                                                             const std::vector<pn::EventId>& ids,
                                                             bool had_failures, MonoTime now) {
  auto [it, created] = relays_.try_emplace(relay);
  RelayRecoveryState& state = it->second;
  if (created) {
    // Only a new entry gets this first wait. Registering more ids later does not move an attempt
    // already scheduled.
    state.next_attempt = after(now, missing_events::base_backoff());
    state.can_restore_health = !had_failures;
  }
  if (had_failures) state.can_restore_health = false;
  // The list is bounded. A batch left out because it is full looks foreign to note_failed_batch,
  // which then errs towards not restoring health.
  if (state.batch_ids.size() < missing_events::kRecordedBatches &&
      std::find(state.batch_ids.begin(), state.batch_ids.end(), batch_id) == state.batch_ids.end())
    state.batch_ids.push_back(batch_id);
  RecoveryRegistration out;
  for (const auto& id : ids) {
    // An id already pending keeps its count of tries, so reporting it again does not renew its
    // budget.
    if (state.pending.contains(id)) continue;
    if (state.pending.size() >= missing_events::kMaxPendingPerRelay) {
      ++out.dropped;
      continue;
    }
    // pending and queue must hold the same ids: the map carries the tries, the queue the order of
    // asking.
    state.pending.emplace(id, 0);
    state.queue.push_back(id);
    ++out.added;
  }
  // Ids given up here were never recovered: healing on "all recovered"
  // would overstate what the relay delivered.
  if (out.dropped > 0) state.can_restore_health = false;
  out.pending = state.pending.size();
  return out;
}

std::vector<std::string> MissingEventRecoveryIndex::idle_relays() const {
  std::vector<std::string> out;
  for (const auto& [relay, state] : relays_)
    if (!state.running) out.push_back(relay);
  return out;
}

std::optional<std::vector<pn::EventId>> MissingEventRecoveryIndex::pending_ids(const std::string& relay) const {
  auto it = relays_.find(relay);
  // Nothing is returned for an unknown or running relay, which differs from an empty list for an
  // entry without ids.
  if (it == relays_.end() || it->second.running) return std::nullopt;
  std::vector<pn::EventId> out;
  out.reserve(it->second.pending.size());
  for (const auto& [id, count] : it->second.pending) out.push_back(id);
  return out;
}

std::optional<std::pair<std::vector<pn::EventId>, std::uint32_t>> MissingEventRecoveryIndex::begin_attempt(
    const std::string& relay, MonoTime now) {
  auto it = relays_.find(relay);
  if (it == relays_.end()) return std::nullopt;
  RelayRecoveryState& state = it->second;
  if (state.running || state.pending.empty() || now < state.next_attempt) return std::nullopt;
  state.running = true;
  // Counts the relay's attempts as a whole. The budget of a single id is the separate count in
  // pending.
  ++state.attempts;
  const std::size_t n = std::min(missing_events::kIdsPerAttempt, state.queue.size());
  state.in_flight.assign(state.queue.begin(), state.queue.begin() + static_cast<std::ptrdiff_t>(n));
  // The ids handed out move to the back, so others get their turn next. With two per attempt, a
  // queue of a b c d e sends a and b and becomes c d e a b.
  std::rotate(state.queue.begin(), state.queue.begin() + static_cast<std::ptrdiff_t>(n), state.queue.end());
  return std::make_pair(state.in_flight, state.attempts);
}

void MissingEventRecoveryIndex::defer_attempt(const std::string& relay, MonoTime now) {
  auto it = relays_.find(relay);
  if (it == relays_.end() || it->second.running) return;
  it->second.next_attempt = after(now, missing_events::base_backoff());
}

std::optional<RecoveryOutcome> MissingEventRecoveryIndex::complete_attempt(
    const std::string& relay, const std::unordered_set<pn::EventId>& accounted, MonoTime now) {
  auto it = relays_.find(relay);
  if (it == relays_.end()) return std::nullopt;
  RelayRecoveryState& state = it->second;
  // Cleared before any return that keeps the entry, or the relay would never count as idle again.
  state.running = false;
  std::size_t recovered = 0;
  // Accounted ids leave before the charging below, so a recovered id is not charged. Ids no longer
  // pending erase nothing and are not counted.
  for (const auto& id : accounted) recovered += state.pending.erase(id);
  state.total_recovered += recovered;
  if (state.pending.empty()) {
    RecoveryOutcome::AllRecovered all{state.can_restore_health, recovered, state.total_recovered};
    relays_.erase(it);
    return RecoveryOutcome{all};
  }
  auto in_flight = std::move(state.in_flight);
  state.in_flight.clear();
  // Only ids this attempt asked for are charged; those waiting further back in the queue keep
  // their budget.
  for (const auto& id : in_flight)
    if (auto p = state.pending.find(id); p != state.pending.end()) ++p->second;
  const std::size_t expired =
      std::erase_if(state.pending, [](const auto& entry) { return entry.second >= missing_events::kAttemptsPerId; });
  prune_queue(state);
  if (expired > 0) state.can_restore_health = false;
  if (state.pending.empty()) {
    // Built before the erase, because state refers into the entry being removed.
    RecoveryOutcome::Expired gone{state.attempts, expired};
    relays_.erase(it);
    return RecoveryOutcome{gone};
  }
  // The most-tried id left sets the wait for the whole relay: counts of 0, 1 and 2 give
  // backoff_for(2), which is 120 s with the 30 s base.
  std::uint32_t largest = 0;
  for (const auto& [id, count] : state.pending) largest = std::max(largest, count);
  const auto backoff = missing_events::backoff_for(largest);
  state.next_attempt = after(now, backoff);
  // Expiry is reported ahead of progress, even when the same attempt also recovered some ids.
  if (expired > 0) return RecoveryOutcome{RecoveryOutcome::SomeExpired{state.attempts, expired, state.pending.size(), backoff}};
  if (recovered == 0) return RecoveryOutcome{RecoveryOutcome::NoProgress{state.attempts, state.pending.size(), backoff}};
  return RecoveryOutcome{RecoveryOutcome::Partial{recovered, state.pending.size(), backoff}};
}

std::optional<RecoveryOutcome> MissingEventRecoveryIndex::clear_satisfied(const std::string& relay,
                                                                          const std::vector<pn::EventId>& ids) {
  auto it = relays_.find(relay);
  if (it == relays_.end()) return std::nullopt;
  RelayRecoveryState& state = it->second;
  std::size_t removed = 0;
  for (const auto& id : ids) removed += state.pending.erase(id);
  state.total_recovered += removed;
  prune_queue(state);
  // Ids remain, so the entry and its scheduled attempt stay as they are and there is no outcome to
  // apply.
  if (!state.pending.empty()) return std::nullopt;
  RecoveryOutcome::AllRecovered all{state.can_restore_health, removed, state.total_recovered};
  relays_.erase(it);
  return RecoveryOutcome{all};
}

std::size_t MissingEventRecoveryIndex::clear_relay(const std::string& relay) {
  auto it = relays_.find(relay);
  if (it == relays_.end()) return 0;
  const std::size_t n = it->second.pending.size();
  // An attempt still running finds no entry when it completes and ends without an outcome.
  relays_.erase(it);
  return n;
}

void MissingEventRecoveryIndex::note_failed_batch(const std::string& relay, std::uint64_t batch_id) {
  auto it = relays_.find(relay);
  if (it == relays_.end()) return;
  auto& batches = it->second.batch_ids;
  // A recorded batch may still heal once its missing ids are recovered. A failure in any other
  // batch is not covered by these ids, so recovering them must not restore health.
  if (std::find(batches.begin(), batches.end(), batch_id) == batches.end()) it->second.can_restore_health = false;
}

const RelayRecoveryState* MissingEventRecoveryIndex::find(const std::string& relay) const {
  auto it = relays_.find(relay);
  // The pointer is good only until the entry is erased, for example by an attempt that completes
  // the relay.
  return it == relays_.end() ? nullptr : &it->second;
}

}  // namespace vesk::sync
