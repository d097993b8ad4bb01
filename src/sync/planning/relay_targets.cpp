// What every remote relay should cover (the repository index and the inbox
// overlay, under caps for what untrusted announcements may ask of us) and
// the private-mode member set that the confirmed peer relays extend.
#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "platform/base/log.hpp"
#include "src/outbound/relay_key.hpp"
#include "src/sync/manager/sync_manager.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";
constexpr std::size_t kCapSampleSize = 5;

}  // namespace

namespace {

// Each entry's relays under their keys, the smallest MAX_RELAYS_PER_ENTRY
// kept: `visit(key, coordinate, entry)` for each kept one; `naming` counts the
// entries that keep each key. Announcements list a few relays, so a sorted
// vector beats a set here, and the interned keys are counted by address
// until the end: a pass meets tens of thousands of them but few distinct.
template <class Visit>
void walk_capped_entries(const RepoSyncIndex& index, std::unordered_map<std::string, std::size_t>& naming,
                         std::set<std::string>& dropped, Visit visit) {
  // Owns the interned key texts. `keys` and `named` below hold only pointers into it, so those
  // pointers, and the `key` references handed to `visit`, must not be kept past this function.
  RelayKeyMemo memo;
  std::unordered_map<const std::string*, std::size_t> named;
  std::vector<const std::string*> keys;
  auto less = [](const std::string* a, const std::string* b) { return *a < *b; };
  for (const auto& [coordinate, entry] : index) {
    keys.clear();
    for (const auto& url : entry.relays) keys.push_back(&memo.key_or_text(url));
    // Sorted by text, so which relays survive the cut does not depend on the order in which an
    // announcement lists them.
    std::sort(keys.begin(), keys.end(), less);
    // Compares addresses, which is enough because equal keys share one interned string. Two URLs
    // with the same key thus take one place under the cap and count once in `naming`.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (std::size_t n = 0; n < keys.size(); ++n) {
      if (n < MAX_RELAYS_PER_ENTRY) {
        visit(*keys[n], coordinate, entry);
        ++named[keys[n]];
      } else {
        // With a cap of 2, an entry naming a, b and c visits a and b and puts c here. Another
        // entry may still keep c, so a relay can be in `dropped` and be a target as well.
        dropped.insert(*keys[n]);
      }
    }
  }
  // Copies the texts out before the memo goes. It adds to the counts and does not reset them, and
  // callers count the inbox overlay on top afterwards.
  for (const auto& [key, count] : named) naming[*key] += count;
}

// Beyond MAX_TARGET_RELAYS relays the most named stay (then the smallest
// keys); the others leave `targets` for `dropped`.
template <class Targets>
void cap_target_relays(Targets& targets, std::unordered_map<std::string, std::size_t>& naming,
                       std::set<std::string>& dropped) {
  if (targets.size() <= MAX_TARGET_RELAYS) return;
  std::vector<std::pair<std::size_t, std::string>> ranked;
  ranked.reserve(targets.size());
  for (const auto& entry : targets) {
    // `Targets` is either a map from relay to needs or a plain set of keys; this picks the key out
    // of both, so one ranking serves both.
    const std::string& relay = [&]() -> const std::string& {
      if constexpr (requires { entry.first; }) return entry.first;
      else return entry;
    }();
    // The key is copied because the erase below destroys the element it came from.
    ranked.emplace_back(naming[relay], relay);
  }
  // Keys are distinct, so the tie-break on text makes the order total and equal inputs are cut
  // alike. With a cap of 2 and counts a:1, b:3, c:1, the order is b, a, c and c goes.
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (std::size_t i = MAX_TARGET_RELAYS; i < ranked.size(); ++i) {
    targets.erase(ranked[i].second);
    dropped.insert(ranked[i].second);
  }
}

}  // namespace

// Builds the full needs of each target. The overlay is merged and counted before the cap, so inbox
// relays compete with the announced ones for the same places; an overlay relay gains one naming
// however many ids it has. `left_out` is replaced, and comes out sorted and without repeats, which
// note_target_cap relies on.
RelayTargets capped_relay_targets(const RepoSyncIndex& index, const discovery::RootOverlay& overlay,
                                  std::vector<std::string>& left_out) {
  std::set<std::string> dropped;
  std::unordered_map<std::string, std::size_t> naming;
  RelayTargets targets;
  walk_capped_entries(index, naming, dropped,
                      [&](const std::string& key, const std::string& coordinate, const RepoSyncNeeds& entry) {
                        add_entry_needs(targets[key], coordinate, entry);
                      });
  discovery::merge_inbox_roots(targets, overlay);
  for (const auto& [relay, ids] : overlay) ++naming[relay];
  cap_target_relays(targets, naming, dropped);
  left_out.assign(dropped.begin(), dropped.end());
  return targets;
}

namespace {

// The keys of capped_relay_targets, and those of them whose needs hold roots
// or repositories in full, in one walk.
void capped_target_key_sets(const RepoSyncIndex& index, const discovery::RootOverlay& overlay,
                            std::set<std::string>& keys, std::set<std::string>& thread_keys,
                            std::vector<std::string>& left_out) {
  std::set<std::string> dropped;
  std::unordered_map<std::string, std::size_t> naming;
  // The walk's keys are interned, and live as long as the walk: met by
  // address, copied once.
  std::unordered_set<const std::string*> threaded_keys;
  std::set<std::string> threaded;
  walk_capped_entries(index, naming, dropped,
                      [&](const std::string& key, const std::string&, const RepoSyncNeeds& entry) {
                        // An entry held in purgatory makes its relay a target but not a thread
                        // target. The address check comes first so that a key's text is copied and
                        // compared in `threaded` only at its first meeting.
                        if (!entry.purgatory_only && threaded_keys.insert(&key).second) threaded.insert(key);
                      });
  for (const auto& [relay, ids] : overlay) {
    ++naming[relay];
    // Inbox roots alone make a thread target, even where each announcement naming the relay is
    // still in purgatory.
    if (!ids.empty()) threaded.insert(relay);
  }
  keys.clear();
  // A kept key has been counted at least once, so the keys of `naming` are exactly the targets
  // before the cap.
  for (const auto& [relay, count] : naming) keys.insert(relay);
  cap_target_relays(keys, naming, dropped);
  left_out.assign(dropped.begin(), dropped.end());
  thread_keys.clear();
  // `threaded` was gathered before the cap and may name relays that have since been cut; the
  // intersection takes them out. It needs both ranges in the same sorted order, which std::set
  // gives.
  std::set_intersection(keys.begin(), keys.end(), threaded.begin(), threaded.end(),
                        std::inserter(thread_keys, thread_keys.end()));
}

}  // namespace

std::set<std::string> capped_relay_target_keys(const RepoSyncIndex& index, const discovery::RootOverlay& overlay,
                                               std::vector<std::string>& left_out) {
  std::set<std::string> keys, thread_keys;
  capped_target_key_sets(index, overlay, keys, thread_keys, left_out);
  return keys;
}

std::set<std::string> capped_thread_target_keys(const RepoSyncIndex& index, const discovery::RootOverlay& overlay,
                                                std::vector<std::string>& left_out) {
  std::set<std::string> keys, thread_keys;
  capped_target_key_sets(index, overlay, keys, thread_keys, left_out);
  return thread_keys;
}

// The needs of one relay without building those of the others. The whole index is still walked and
// ranked, because whether this relay survives the cap depends on how often the others are named.
// Returns nullopt when the relay is not a target, be it unnamed or cut.
std::optional<PendingItems> capped_relay_target_items(const RepoSyncIndex& index,
                                                     const discovery::RootOverlay& overlay, const std::string& relay,
                                                     std::vector<std::string>& left_out) {
  std::set<std::string> dropped;
  std::unordered_map<std::string, std::size_t> naming;
  PendingItems items;
  const std::string* wanted = nullptr;  // the relay's interned key, once met
  walk_capped_entries(index, naming, dropped,
                      [&](const std::string& key, const std::string& coordinate, const RepoSyncNeeds& entry) {
                        // Texts are compared only until the relay is first met; from then on its
                        // interned address identifies it. Until then `wanted` is null and matches
                        // no key.
                        if (wanted == nullptr && key == relay) wanted = &key;
                        if (&key == wanted) add_entry_needs(items, coordinate, entry);
                      });
  for (const auto& [key, ids] : overlay) {
    ++naming[key];
    if (key == relay) items.root_events.insert(ids.begin(), ids.end());
  }
  std::set<std::string> keys;
  for (const auto& [key, count] : naming) keys.insert(key);
  cap_target_relays(keys, naming, dropped);
  left_out.assign(dropped.begin(), dropped.end());
  if (!keys.contains(relay)) return std::nullopt;
  return items;
}

// Warns once per distinct set of left-out relays, not at each derivation. An empty list logs
// nothing but still replaces the signature, so a, b then none then a, b warns twice, while a, b
// twice running warns once.
void SyncManager::note_target_cap(const std::vector<std::string>& left_out) {
  std::string signature;
  for (const auto& key : left_out) signature += key + "\n";
  if (signature == last_target_cap) return;
  last_target_cap = std::move(signature);
  if (left_out.empty()) return;
  std::string sample;
  for (std::size_t i = 0; i < left_out.size() && i < kCapSampleSize; ++i) {
    if (i) sample += ",";
    sample += left_out[i];
  }
  VESK_LOG_WARN(kTarget, "Sync targets capped", lg::field("count", left_out.size()), lg::field("relay_sample", sample));
}

// The inner scope gives the index lock back before the cap is logged; the other derive functions
// do the same.
asio::awaitable<void> SyncManager::derive_targets(RelayTargets& out) {
  std::vector<std::string> left_out;
  {
    auto guard = co_await repository_index->lock.read();
    out = capped_relay_targets(repository_index->value, inbox_root_overlay, left_out);
  }
  note_target_cap(left_out);
}

// The caller must hold the index's read lock, so that the generation and the value read here
// belong together. Either output pointer may be null when that set is not wanted.
void SyncManager::cached_target_keys(std::set<std::string>* keys, std::set<std::string>* thread_keys,
                                     std::vector<std::string>& left_out) {
  const std::uint64_t generation = repository_index->lock.write_generation();
  auto& cache = *target_key_cache;
  // The index lock is shared among readers, so it does not keep two of them from refilling the
  // cache at once; this mutex does.
  std::lock_guard lk(cache.mu);
  // The generation tells only of writes to the index. The overlay lies outside that lock's count,
  // so a copy is kept and compared by value.
  if (!cache.valid || cache.index_generation != generation || cache.overlay != inbox_root_overlay) {
    capped_target_key_sets(repository_index->value, inbox_root_overlay, cache.keys, cache.thread_keys,
                           cache.left_out);
    cache.index_generation = generation;
    cache.overlay = inbox_root_overlay;
    cache.valid = true;
  }
  if (keys) *keys = cache.keys;
  if (thread_keys) *thread_keys = cache.thread_keys;
  // Handed out on a cache hit too, so that note_target_cap sees the same list and does not take
  // the hit for an end of the capping.
  left_out = cache.left_out;
}

asio::awaitable<void> SyncManager::derive_target_keys(std::set<std::string>& out) {
  std::vector<std::string> left_out;
  {
    auto guard = co_await repository_index->lock.read();
    cached_target_keys(&out, nullptr, left_out);
  }
  note_target_cap(left_out);
}

asio::awaitable<void> SyncManager::derive_thread_target_keys(std::set<std::string>& out) {
  std::vector<std::string> left_out;
  {
    auto guard = co_await repository_index->lock.read();
    cached_target_keys(nullptr, &out, left_out);
  }
  note_target_cap(left_out);
}

// Not cached: each call walks the index. `relay` and `out` are references used after a suspension,
// so both must outlive the awaited call.
asio::awaitable<void> SyncManager::relay_target_items(const std::string& relay, std::optional<PendingItems>& out) {
  std::vector<std::string> left_out;
  {
    auto guard = co_await repository_index->lock.read();
    out = capped_relay_target_items(repository_index->value, inbox_root_overlay, relay, left_out);
  }
  note_target_cap(left_out);
}

asio::awaitable<void> SyncManager::desired_items_for_relay(const std::string& relay, PendingItems& out) {
  std::optional<PendingItems> items;
  co_await relay_target_items(relay, items);
  // A relay that is no target gets empty needs, so the caller cannot tell it from a target that
  // needs nothing.
  out = items ? std::move(*items) : PendingItems{};
}

// Configured members stay whatever the index says; a peer's key counts only while its relay is
// among `relay_keys`. The set is built afresh, so a peer whose relay is no longer accepted drops
// out at the next call. Both sides must spell the relay key alike to match.
private_::MemberSet effective_private_members(const std::unordered_set<platform::nostr::PublicKey>& configured,
                                              const std::unordered_set<std::string>& relay_keys,
                                              const std::unordered_map<std::string, platform::nostr::PublicKey>& peers) {
  private_::MemberSet members(configured.begin(), configured.end());
  for (const auto& [relay, key] : peers)
    if (relay_keys.contains(relay)) members.insert(key);
  return members;
}

asio::awaitable<void> SyncManager::reconcile_private_membership() {
  if (!private_access) co_return;
  // Only accepted repositories' relays count: an announcement held in
  // purgatory names relays nobody has vouched for yet.
  std::unordered_set<std::string> accepted;
  {
    auto guard = co_await repository_index->lock.read();
    for (const auto& [coordinate, entry] : repository_index->value) {
      if (entry.purgatory_only) continue;
      // A URL without a canonical key is skipped. Neither the per-entry nor the target cap applies
      // here, so a relay cut from the sync targets still confirms its peer.
      for (const auto& url : entry.relays)
        if (auto key = canonical_relay_key(url)) accepted.insert(std::move(*key));
    }
  }
  auto members = effective_private_members(configured_private_members, accepted, peer_owner_keys);
  if (!private_access->replace(std::move(members))) co_return;
  VESK_LOG_INFO(kTarget, "Reconciled QUORL-08 service membership",
                lg::field("configured_members", configured_private_members.size()),
                lg::field("accepted_relay_count", accepted.size()),
                lg::field("effective_members", private_access->len()));
}

}  // namespace vesk::sync
