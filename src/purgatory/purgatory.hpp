#pragma once
// The one shared holding store of repository events that passed admission
// but whose git objects are not on this server yet. Copies of a Purgatory
// share its maps; every query hands out copies, so no shard lock outlives a
// call, and no operation holds locks of two maps at once (when one step
// needs two, they are taken in the order entry map, fetch queue, expired
// memory).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/nostr/event.hpp"
#include "src/purgatory/entries.hpp"
#include "src/purgatory/helpers.hpp"
#include "src/util/sharded_map.hpp"

namespace platform::async {
class TaskGroup;
}
namespace vesk::sync {
class NaughtyList;
}

namespace vesk::quorl06 {
// The contributor endpoint's per-repository lock table (owned there).
class PrsRepoLocks;
namespace receive {
class ExpiredRefCleanup;
}
}  // namespace vesk::quorl06

namespace vesk::purgatory {

namespace sync {
class SyncContext;
class ThrottleManager;
}  // namespace sync

inline constexpr std::string_view kLogTarget = "vesk_quorl::purgatory";

// What expiry needs to clean up contributor ("/prs/") repositories.
struct PrsCleanupCtx {
  std::string git_data_path;  // contributor repositories live in its "prs"
  std::shared_ptr<quorl06::PrsRepoLocks> locks;
  // Removes an expired placeholder's ref under the endpoint's path lock.
  std::shared_ptr<quorl06::receive::ExpiredRefCleanup> expired_refs;
};

// Whether a stored announcement of (owner, identifier) serves its view, so
// that soft expiry must keep the directory. Blocking; true when unsure.
using ServedViewCheck = std::function<bool(const platform::nostr::PublicKey& owner, std::string_view identifier)>;

// What one expiry pass removed.
struct CleanupCounts {
  std::size_t announcements = 0;  // left the soft-expired stage
  std::size_t state_events = 0;
  std::size_t pr_entries = 0;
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
  // Keeps the first check; later calls are ignored. Without one, soft
  // expiry deletes every expired view.
  void set_served_view_check(ServedViewCheck check);

  // Raw maps, for the expiry, fetch and snapshot code of this folder.
  AnnouncementMap& announcements() const { return *announcements_; }
  StateMap& states() const { return *states_; }
  PrMap& prs() const { return *prs_; }
  SyncQueue& sync_queue() const { return *sync_queue_; }
  ExpiredMap& expired_events() const { return *expired_; }

  // ---- Announcements, one per (owner, identifier).

  // Replaces any entry of the key: a fresh 1800 s life, not soft-expired.
  // Queues nothing; the caller decides about a fetch.
  void add_announcement(const platform::nostr::Event& event, std::string_view identifier,
                        const platform::nostr::PublicKey& owner, const std::filesystem::path& repo_path,
                        const std::set<std::string>& relays);
  // Soft-expired entries included.
  std::optional<AnnouncementPurgatoryEntry> find_announcement(const platform::nostr::PublicKey& owner,
                                                              std::string_view identifier) const;
  bool has_purgatory_announcement(const platform::nostr::PublicKey& owner, std::string_view identifier) const;
  void remove_announcement(const platform::nostr::PublicKey& owner, std::string_view identifier);
  // ("30617:<owner hex>:<identifier>", relays) per held announcement.
  std::vector<std::pair<std::string, std::set<std::string>>> announcements_for_sync() const;
  std::vector<platform::nostr::Event> announcement_events_for_sync() const;
  // Every held announcement of the identifier, any owner.
  std::vector<AnnouncementPurgatoryEntry> announcements_for_identifier(std::string_view identifier) const;
  // Moves the entry's expiry to at least now + `extra` and revives a
  // soft-expired entry, recreating its view when it is gone. Blocking (it
  // may run git). False when none is held.
  bool extend_announcement_expiry(const platform::nostr::PublicKey& owner, std::string_view identifier,
                                  std::chrono::milliseconds extra);
  // Releases the announcement after its promotion, but only while the entry
  // still holds that very event: a newer announcement that replaced it in
  // the meantime stays held.
  void finish_announcement_promotion(const platform::nostr::Event& promoted, std::string_view identifier);
  // Inserts a ready-made entry as it is (replacing the key's entry).
  void hold_announcement(AnnouncementPurgatoryEntry entry);

  // ---- State events, a list per identifier in order of addition.

  // Holds the event and queues the identifier for a fetch in 180 s. An event
  // already held is not added twice; a Sync copy becomes Direct with a fresh
  // expiry when the event arrives again directly.
  void add_state(const platform::nostr::Event& event, std::string_view identifier,
                 const platform::nostr::PublicKey& author, EventSource source);
  std::vector<StatePurgatoryEntry> find_state(std::string_view identifier) const;
  // The held state events of the identifier, in list order, that the
  // updates satisfy given the current refs.
  std::vector<platform::nostr::Event> find_matching_states(std::string_view identifier,
                                                           const std::vector<helpers::RefUpdate>& updates,
                                                           const helpers::CurrentRefs& current) const;
  void remove_state_event(std::string_view identifier, const platform::nostr::EventId& id);
  // Identifiers that hold state events.
  std::vector<std::string> get_all_identifiers() const;
  // Drops held states of the identifier that a stored state of the same
  // author supersedes and whose objects are missing from `repository`, so
  // they can never be applied. `stored` are the state events just saved.
  // Runs git object checks without any map lock. Returns how many entries
  // were removed.
  std::size_t remove_unreconstructable_state_replacements(std::string_view identifier,
                                                          const std::vector<platform::nostr::Event>& stored,
                                                          const std::filesystem::path& repository);
  // Moves the listed held states' expiry to at least now + `extra`.
  void extend_expiry(std::string_view identifier, const std::vector<platform::nostr::EventId>& ids,
                     std::chrono::seconds extra);
  // Appends a ready-made entry without checks and without queueing.
  void hold_state(StatePurgatoryEntry entry);

  // ---- Pull-request events and early-push placeholders, by event id hex.

  // Holds the event unless the key is held; queues the repository it names
  // for a fetch in 180 s. On a held key only a Sync -> Direct upgrade happens.
  void add_pr(const platform::nostr::Event& event, std::string_view key, std::string_view commit,
              EventSource source);
  std::optional<PrPurgatoryEntry> find_pr(std::string_view key) const;
  void remove_pr(std::string_view key);
  // A push of `refs/nostr/<key>` into the submitter's "/prs/" repository
  // before the event: replaces the entry, keeping its standard refs.
  void add_prs_pr_placeholder(std::string_view key, std::string_view commit,
                              const platform::nostr::PublicKey& submitter, std::string_view identifier);
  // The same for a push that must not take over an entry it does not own:
  // creates the scoped placeholder when the key is absent, refreshes it
  // (commit, expiry) when it is already this scope's placeholder, and leaves
  // any other entry (a held event, another scope's or an unscoped
  // placeholder) untouched. True when the key is now this scope's placeholder.
  bool claim_prs_pr_placeholder(std::string_view key, std::string_view commit,
                                const platform::nostr::PublicKey& submitter, std::string_view identifier);
  // A push of `refs/nostr/<key>` into an owner repository before the event:
  // records (or moves) that repository's ref and extends the expiry. Does
  // nothing when the event itself is held.
  void add_standard_pr_placeholder(std::string_view key, std::string_view commit,
                                   const platform::nostr::PublicKey& owner, std::string_view identifier);
  // Re-creates a placeholder at start for a staged upload that survived a
  // restart; it expires at `deadline` (wall clock), or at once when that
  // has passed, never earlier than a placeholder already held for the key.
  void recover_upload_placeholder(std::string_view key, std::string_view commit,
                                  const platform::nostr::PublicKey& pusher, std::string_view identifier,
                                  bool prs_repository, std::chrono::system_clock::time_point deadline);
  // Entries with an event naming the identifier; placeholders are skipped.
  std::vector<PrPurgatoryEntry> prs_naming_identifier(std::string_view identifier) const;
  std::vector<std::pair<std::string, PrPurgatoryEntry>> all_prs() const;
  // Inserts a ready-made entry as it is (replacing the key's entry).
  void hold_pr(std::string key, PrPurgatoryEntry entry);

  // ---- Fetch queue.

  // Queues the identifier for a background fetch after `delay`; a queued
  // one keeps the earlier due time and starts its back-off afresh. Only for
  // new work (an event newly held, a newer version, a promotion's
  // dependants, the start-up): a copy of an event held already must not
  // come here, or whoever repeats it would set how often the server fetches.
  void enqueue_sync(std::string_view identifier, std::chrono::milliseconds delay);
  void enqueue_sync_immediate(std::string_view identifier);
  // Starts the one-second background fetch loop as a task of `tasks`; it
  // runs until the group aborts it. The naughty list may be null.
  static void start_sync_loop(platform::async::TaskGroup& tasks, Purgatory purgatory,
                              std::shared_ptr<sync::SyncContext> context,
                              std::shared_ptr<sync::ThrottleManager> manager,
                              std::shared_ptr<vesk::sync::NaughtyList> naughty);

  // ---- Expiry.

  // One pass: announcements enter the soft-expired stage (view deleted) or
  // leave it, expired states and pull-request entries go (placeholders with
  // standard-repository refs excepted); ids of expired events are
  // remembered. Entries of identifiers with a fetch in progress wait.
  // Blocking: deletes directories and may run git.
  CleanupCounts cleanup();
  // Forgets remembered expired ids at least `max_age` old; their number.
  std::size_t cleanup_expired_events(std::chrono::seconds max_age);

  // ---- Whole-store questions.

  // The event left the purgatory by expiry (and is still remembered).
  bool is_expired(const platform::nostr::EventId& id) const;
  // A state event, or a pull-request event naming the identifier, is held.
  // Announcements and placeholders alone do not count.
  bool has_pending_events(std::string_view identifier) const;
  // Ids of held announcements, states and pull-request events, and of the
  // remembered expired events.
  std::unordered_set<platform::nostr::EventId> event_ids() const;
  // This very event (same id) is held: an announcement under its owner and
  // "d" tag that is not soft-expired, a state event of its "d" tag, or a
  // pull-request event. A copy of it that arrives again changes nothing.
  bool holds(const platform::nostr::Event& event) const;

  // Some "a" tag value starts "30617:" and its third colon-separated part
  // is the identifier.
  static bool event_references_identifier(const platform::nostr::Tags& tags, std::string_view identifier);

  // ---- Snapshot file ("purgatory-state.json").

  // Writes every entry but soft-expired announcements, and the expired-id
  // memory, atomically to `path`. Logs only on success.
  platform::Result<void> save_to_disk(const std::filesystem::path& path) const;
  // Merges the file's entries into the maps; on any error nothing changed.
  platform::Result<void> restore_from_disk(const std::filesystem::path& path);

 private:
  bool fetch_in_progress(std::string_view identifier) const;

  struct CleanupCell {
    mutable std::mutex mu;
    std::optional<PrsCleanupCtx> ctx;  // guarded by mu
    ServedViewCheck served_view;       // guarded by mu
  };

  std::shared_ptr<const std::string> git_data_path_;
  std::shared_ptr<AnnouncementMap> announcements_;
  std::shared_ptr<StateMap> states_;
  std::shared_ptr<PrMap> prs_;
  std::shared_ptr<SyncQueue> sync_queue_;
  std::shared_ptr<ExpiredMap> expired_;
  std::shared_ptr<CleanupCell> cleanup_;
};

// The newer of two events of one author for one repository: the greater
// created_at, then the smaller id (as unsigned bytes).
bool is_newer_event(const platform::nostr::Event& a, const platform::nostr::Event& b);

}  // namespace vesk::purgatory
