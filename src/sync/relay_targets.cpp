// What every remote relay should cover (the repository index and the inbox
// overlay, under caps for what untrusted announcements may ask of us) and
// the private-mode member set that the confirmed peer relays extend.
#include <algorithm>

#include "platform/base/log.hpp"
#include "src/sync/relay_key.hpp"
#include "src/sync/sync_manager.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";
constexpr std::size_t kCapSampleSize = 5;

}  // namespace

// Two caps apply in turn: relays per entry, then relays overall. left_out comes back sorted and
// without duplicates, because it is copied from a std::set. It can name a relay that is still a
// target: one cut from a crowded entry stays in targets when another entry or the overlay brings
// it in.
RelayTargets capped_relay_targets(const RepoSyncIndex& index, const discovery::RootOverlay& overlay,
                                  std::vector<std::string>& left_out) {
  std::set<std::string> dropped;
  RelayTargets targets;
  // Each entry's relays under their keys, the smallest kept. Announcements
  // list a few relays, so a sorted vector beats a set here.
  std::unordered_map<std::string, std::size_t> naming;
  RelayKeyMemo memo;
  std::vector<const std::string*> keys;
  for (const auto& [coordinate, entry] : index) {
    keys.clear();
    // The vector holds pointers to the memo's strings rather than copies, so the memo has to
    // outlive it and keep those strings in place while later URLs are looked up.
    for (const auto& url : entry.relays) keys.push_back(&memo.key_or_text(url));
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    // Two spellings of one relay give equal keys at different addresses, hence the comparison by
    // text. Without this step such a relay would take two places under the per-entry cap and count
    // twice in naming.
    keys.erase(std::unique(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a == *b; }),
               keys.end());
    for (std::size_t n = 0; n < keys.size(); ++n) {
      const std::string& key = *keys[n];
      if (n < MAX_RELAYS_PER_ENTRY) {
        add_entry_needs(targets[key], coordinate, entry);
        ++naming[key];
      } else {
        dropped.insert(key);
      }
    }
  }
  // Merged after the per-entry cap, which therefore doesn't limit inbox roots, but before the
  // overall cap, which does. An overlay relay gains one count however many ids it has.
  discovery::merge_inbox_roots(targets, overlay);
  for (const auto& [relay, ids] : overlay) ++naming[relay];

  if (targets.size() > MAX_TARGET_RELAYS) {
    std::vector<std::pair<std::size_t, std::string>> ranked;
    ranked.reserve(targets.size());
    for (const auto& [relay, needs] : targets) ranked.emplace_back(naming[relay], relay);
    // Relays named by more entries rank first, and ties go to the smaller key, so hash-map order
    // can't change who is kept. With a cap of 2 and counts a=1, b=3, c=1, b and a stay and c is
    // dropped.
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    for (std::size_t i = MAX_TARGET_RELAYS; i < ranked.size(); ++i) {
      targets.erase(ranked[i].second);
      dropped.insert(ranked[i].second);
    }
  }
  left_out.assign(dropped.begin(), dropped.end());
  return targets;
}

asio::awaitable<void> SyncManager::derive_targets(RelayTargets& out) {
  std::vector<std::string> left_out;
  {
    // The read lock covers only the derivation; it is released before the signature is built and
    // the warning logged.
    auto guard = co_await repository_index->lock.read();
    out = capped_relay_targets(repository_index->value, inbox_root_overlay, left_out);
  }
  std::string signature;
  // left_out is sorted, so the same set of relays gives the same signature and the warning isn't
  // repeated on each call.
  for (const auto& key : left_out) signature += key + "\n";
  if (signature == last_target_cap) co_return;
  // Stored before the empty check, so that once nothing is left out the signature is cleared and a
  // later cap warns again, even for the same relays.
  last_target_cap = std::move(signature);
  if (left_out.empty()) co_return;
  std::string sample;
  for (std::size_t i = 0; i < left_out.size() && i < kCapSampleSize; ++i) {
    if (i) sample += ",";
    sample += left_out[i];
  }
  VESK_LOG_WARN(kTarget, "Sync targets capped", lg::field("count", left_out.size()), lg::field("relay_sample", sample));
}

// Derives the targets of all relays to answer for one, so the caps hold here too: a relay that is
// capped away gets empty items, just like an unknown one.
asio::awaitable<void> SyncManager::desired_items_for_relay(const std::string& relay, PendingItems& out) {
  RelayTargets targets;
  co_await derive_targets(targets);
  auto it = targets.find(relay);
  out = it == targets.end() ? PendingItems{} : std::move(it->second);
}

private_::MemberSet effective_private_members(const std::unordered_set<platform::nostr::PublicKey>& configured,
                                              const std::unordered_set<std::string>& relay_keys,
                                              const std::unordered_map<std::string, platform::nostr::PublicKey>& peers) {
  private_::MemberSet members(configured.begin(), configured.end());
  // A peer's key joins only while its relay is among relay_keys; configured members stay
  // regardless. Both sides must use the same key form, since the match is by exact text.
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
      for (const auto& url : entry.relays)
        if (auto key = canonical_relay_key(url)) accepted.insert(std::move(*key));
    }
  }
  auto members = effective_private_members(configured_private_members, accepted, peer_owner_keys);
  // The set is rebuilt in full each time, so a peer whose relay is no longer accepted drops out.
  // Only a replace that returns true is logged.
  if (!private_access->replace(std::move(members))) co_return;
  VESK_LOG_INFO(kTarget, "Reconciled QUORL-08 service membership",
                lg::field("configured_members", configured_private_members.size()),
                lg::field("accepted_relay_count", accepted.size()),
                lg::field("effective_members", private_access->len()));
}

}  // namespace vesk::sync
