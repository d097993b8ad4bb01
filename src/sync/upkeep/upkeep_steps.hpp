#pragma once
// Steps of the sync engine's periodic upkeep (the health and metrics
// checker, the daily re-sync) that other parts of the engine provide: live
// coverage, historic batches, NIP-65 discovery and mailbox probing, and the
// sizes of the state they keep. Each runs under the manager mutex; an empty
// slot skips its step with one debug line per process and never stands in
// for a result (an empty size slot reports 0: nothing of that kind exists
// until its owner does).
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/nostr/filter.hpp"
#include "src/sync/manager/sync_state.hpp"
#include "src/sync/planning/algorithms.hpp"
#include "src/util/clock.hpp"

namespace vesk::sync {

struct SyncManager;

struct UpkeepSteps {
  template <class... A>
  using Step = std::function<boost::asio::awaitable<void>(SyncManager&, A...)>;
  using Size = std::function<std::size_t(const SyncManager&)>;

  // ---- live coverage
  // Rebuilds the relay's complete core live coverage for the session
  // generation given (nothing when the generation is stale).
  Step<std::string, std::uint64_t> restore_live_coverage;
  // Applies one planned request: live subscriptions and its history.
  Step<AddFilters> apply_sync_filters;
  // The schedule of byte-limited catch-ups, relay key to when the next one
  // is due; live planning owns it.
  std::function<std::unordered_map<std::string, MonoTime>*(SyncManager&)> byte_limited_catchup;
  // The relay's complete live filter set from `since` (a Unix time), into
  // the out-parameter.
  std::function<boost::asio::awaitable<void>(SyncManager&, std::string, std::uint64_t,
                                             std::vector<platform::nostr::Filter>&)>
      complete_live_filters;
  // Closes the relay's descendant live coverage (the reason is logged);
  // false when it could not be closed and was kept.
  std::function<boost::asio::awaitable<bool>(SyncManager&, std::string, std::string_view)>
      close_descendant_live_coverage;

  // ---- historic batches
  // One historic request: relay, filters, the items they cover, since.
  Step<std::string, std::vector<platform::nostr::Filter>, PendingItems, std::uint64_t> historic_sync;
  // Drops the relay's rotation over thread requests.
  std::function<void(SyncManager&, const std::string&)> forget_descendant_rotation;
  // Removes the relay's missing-event recovery record; the number of ids
  // that were still waiting.
  std::function<std::size_t(SyncManager&, const std::string&)> drop_missing_events;
  // Subscriptions a pending batch still holds.
  std::function<std::size_t(const PendingBatch&)> batch_subscriptions;

  // ---- NIP-65 discovery and mailbox probing
  // Relays discovery wants connected (kept from being dropped as empty).
  std::function<void(const SyncManager&, std::unordered_set<std::string>&)> connection_targets;
  // Relays discovery wants connected now (reconnected when disconnected).
  std::function<void(const SyncManager&, MonoTime, std::unordered_set<std::string>&)> due_connection_targets;
  Step<> schedule_nip65_discovery;
  Step<> schedule_mailbox_probe;

  // ---- sizes of the retained state other parts keep
  Size deferred_consolidations;
  Size descendant_rotations;
  Size nip65_eligible_authors;
  Size mailbox_probe_relays;
  Size mailbox_probe_cursors;
  Size mailbox_probe_active;

  // Logs "Sync upkeep step not available; skipped" the first time `step`
  // is found empty (under the manager mutex, like every step).
  void note_missing(std::string_view step) const;

 private:
  mutable std::unordered_set<std::string> noted_;
};

}  // namespace vesk::sync
