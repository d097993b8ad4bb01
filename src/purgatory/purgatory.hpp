#pragma once
// The one shared holding store of repository events that passed admission
// but whose git objects are not on this server yet. Copies of a Purgatory
// share its maps; every query hands out copies, so no shard lock outlives a
// call.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/nostr/event.hpp"
#include "src/purgatory/entries.hpp"
#include "src/purgatory/helpers.hpp"
#include "src/purgatory/sharded_map.hpp"

namespace vesk::quorl06 {
// The contributor endpoint's per-repository lock table (owned there).
class PrsRepoLocks;
}  // namespace vesk::quorl06

namespace vesk::purgatory {

struct PrsCleanupCtx {
  std::string prs_path;  // where contributor ("/prs/") repositories live
  std::shared_ptr<quorl06::PrsRepoLocks> locks;
};

struct AnnouncementKey {
  platform::nostr::PublicKey owner;
  std::string identifier;
  friend bool operator==(const AnnouncementKey&, const AnnouncementKey&) = default;
};

struct AnnouncementKeyHash {
  std::size_t operator()(const AnnouncementKey& k) const noexcept {
    return std::hash<platform::nostr::PublicKey>{}(k.owner) * 31 ^ std::hash<std::string>{}(k.identifier);
  }
};

class Purgatory {
 public:
  using AnnouncementMap = ShardedMap<AnnouncementKey, AnnouncementPurgatoryEntry, AnnouncementKeyHash>;
  using StateMap = ShardedMap<std::string, std::vector<StatePurgatoryEntry>>;
  using PrMap = ShardedMap<std::string, PrPurgatoryEntry>;
  using SyncQueue = ShardedMap<std::string, SyncQueueEntry>;
  using ExpiredMap = ShardedMap<platform::nostr::EventId, MonoTime>;

  explicit Purgatory(std::string git_data_path);

  const std::string& git_data_path() const { return *git_data_path_; }

  // Keeps the first context; later calls are ignored.
  void set_prs_cleanup_ctx(PrsCleanupCtx ctx);
  std::optional<PrsCleanupCtx> prs_cleanup_ctx() const;

  AnnouncementMap& announcements() const { return *announcements_; }
  StateMap& states() const { return *states_; }
  PrMap& prs() const { return *prs_; }
  SyncQueue& sync_queue() const { return *sync_queue_; }
  ExpiredMap& expired_events() const { return *expired_; }

  // Holding: an announcement replaces the coordinate's entry; a state entry
  // is appended to its identifier's list.
  void hold_announcement(AnnouncementPurgatoryEntry entry);
  void hold_state(StatePurgatoryEntry entry);
  void hold_pr(std::string event_id, PrPurgatoryEntry entry);

  std::vector<AnnouncementPurgatoryEntry> announcements_for_identifier(std::string_view identifier) const;
  bool has_purgatory_announcement(const platform::nostr::PublicKey& owner, std::string_view identifier) const;
  // Moves the entry's expiry to now + `extra`; false when none is held.
  bool extend_announcement_expiry(const platform::nostr::PublicKey& owner, std::string_view identifier,
                                  std::chrono::seconds extra);

  std::vector<StatePurgatoryEntry> find_state(std::string_view identifier) const;
  // The held state events of the identifier, in list order, that the
  // updates satisfy given the current refs.
  std::vector<platform::nostr::Event> find_matching_states(std::string_view identifier,
                                                           const std::vector<helpers::RefUpdate>& updates,
                                                           const helpers::CurrentRefs& current) const;

  std::optional<PrPurgatoryEntry> find_pr(std::string_view event_id) const;
  // Creates or updates the event-less entry for a pushed `refs/nostr/` ref
  // and records the ref; the entry expires 1800 s from now.
  void add_standard_pr_placeholder(std::string_view event_id, std::string_view commit,
                                   const platform::nostr::PublicKey& owner, std::string_view identifier);
  // Entries with an event naming the identifier; placeholders are skipped.
  std::vector<PrPurgatoryEntry> prs_naming_identifier(std::string_view identifier) const;
  std::vector<std::pair<std::string, PrPurgatoryEntry>> all_prs() const;

  bool has_pending_events(std::string_view identifier) const;

  // Some "a" tag value starts "30617:" and its third colon-separated part
  // is the identifier.
  static bool event_references_identifier(const platform::nostr::Tags& tags, std::string_view identifier);

 private:
  struct CleanupCell {
    mutable std::mutex mu;
    std::optional<PrsCleanupCtx> ctx;  // guarded by mu
  };

  std::shared_ptr<const std::string> git_data_path_;
  std::shared_ptr<AnnouncementMap> announcements_;
  std::shared_ptr<StateMap> states_;
  std::shared_ptr<PrMap> prs_;
  std::shared_ptr<SyncQueue> sync_queue_;
  std::shared_ptr<ExpiredMap> expired_;
  std::shared_ptr<CleanupCell> cleanup_;
};

}  // namespace vesk::purgatory
