#pragma once
// The deletion operations: repository archives and paths, the fail-safe
// delete path, coordinate deletion, pull-request refs, and the rollback of a
// deleted active announcement or state. None of them returns an error:
// failures are logged (field `op` names the caller's operation) and
// counted in DeletionOutcome.
//
// Callers hold the repository write locks of the scopes they delete; these
// operations take only the family write lease, inside those locks.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/nostr/event.hpp"
#include "platform/nostr/filter.hpp"
#include "platform/relay/write_policy.hpp"
#include "src/nostr/events/announcement.hpp"
#include "src/nostr/events/state.hpp"
#include "src/nostr/lifecycle/deletion/cascade.hpp"
#include "src/nostr/lifecycle/deletion/context.hpp"

namespace vesk::nostr::lifecycle::deletion {

struct DeletionOutcome {
  std::uint64_t main_db_deleted = 0;
  std::uint64_t purgatory_removed = 0;
  std::uint64_t skipped = 0;  // left in place by a fail-safe rule
  std::uint64_t failures = 0;

  // Counter by counter; a sum that would overflow stays at the maximum.
  DeletionOutcome& operator+=(const DeletionOutcome& o) {
    auto add = [](std::uint64_t& a, std::uint64_t b) {
      a = a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
    };
    add(main_db_deleted, o.main_db_deleted);
    add(purgatory_removed, o.purgatory_removed);
    add(skipped, o.skipped);
    add(failures, o.failures);
    return *this;
  }
  friend bool operator==(const DeletionOutcome&, const DeletionOutcome&) = default;
};

// An archive is written as "<archive>" with its ".gz" replaced by this, and
// renamed once complete: a file so named that outlives its process is what
// a crash left ("<identifier>-<secs>.tar.tar.gz.tmp").
inline constexpr std::string_view kArchiveTemporarySuffix = ".tar.gz.tmp";

// The events already held during the caller's current deletion.
using ArchivedIds = std::set<platform::nostr::EventId>;

// "<kind>:<pubkey hex>:<identifier>", parsed.
struct ParsedCoordinate {
  platform::nostr::Kind kind = 0;
  platform::nostr::PublicKey author;
  std::string identifier;  // may be empty
  friend bool operator==(const ParsedCoordinate&, const ParsedCoordinate&) = default;
};

// The announcement a pull request points at first.
struct PrAnnouncementScope {
  std::string coordinate;  // "30617:<owner hex>:<identifier>"
  std::string owner_hex;
  std::string identifier;
};

// A deleted active announcement or state to fall back from.
struct ReplaceableRollbackPlan {
  platform::nostr::Kind kind = 0;
  std::string coordinate;
  platform::nostr::EventId deleted_event_id;
  std::uint64_t cutoff = 0;  // versions superseded later than this are not candidates
};

// Repositories (owner, identifier) whose announcements were deleted and
// whose live repository goes only once nothing serves it any more.
using LiveRepoScopes = std::set<std::pair<platform::nostr::PublicKey, std::string>>;

// An archive as recorded in holding records: its path relative to the
// archive root and its creation time.
using ArchiveRecord = std::pair<std::string, std::uint64_t>;

class DeletionPolicy {
 public:
  explicit DeletionPolicy(DeletionContext context);
  const DeletionContext& context() const { return context_; }

  // Paths and archives.
  static std::string owner_directory_component(const platform::nostr::PublicKey& owner);
  static std::string announcement_address_of(const platform::nostr::Event& announcement);
  static bool is_announcement_coordinate_for_author(std::string_view coordinate,
                                                    const platform::nostr::PublicKey& author);
  // <git>/<owner>/<identifier>.git; none for an owner or identifier that
  // would name a path outside the git data directory.
  std::optional<std::filesystem::path> repo_path_for_owner_and_identifier(std::string_view owner,
                                                                          std::string_view identifier) const;
  // Whether that path is a directory (unexaminable counts as absent).
  bool repo_exists_for_owner_and_identifier(std::string_view owner, std::string_view identifier) const;
  // <git>/.archive/<owner>/<identifier>-<secs>.tar.gz, checked the same way.
  std::optional<std::filesystem::path> archive_output_path(std::string_view owner, std::string_view identifier,
                                                           std::uint64_t secs) const;
  // Packs the live repository into its archive (an archive of the same
  // second is reused); none when there is no repository or packing failed.
  boost::asio::awaitable<std::optional<ArchiveRecord>> ensure_repo_archive(std::string owner, std::string identifier,
                                                                           std::uint64_t secs) const;

  // The fail-safe delete path: every event the filter matches is held with
  // its record (announcements after their repository was archived) and
  // only then deleted, by id. With `defer_repo_removal`, the repositories
  // of deleted announcements are collected there instead of being removed
  // at once (the caller may restore an earlier version first).
  boost::asio::awaitable<DeletionOutcome> archive_and_delete_filter(platform::nostr::Filter filter,
                                                                    HoldingMetadata holding_template,
                                                                    ArchivedIds& archived, std::string reason,
                                                                    LiveRepoScopes* defer_repo_removal = nullptr);
  // Removes the live repository when no stored announcement of the scope
  // remains.
  boost::asio::awaitable<void> remove_live_repo_if_announcement_scope_unserved(platform::nostr::PublicKey owner,
                                                                               std::string identifier,
                                                                               std::string op) const;

  // The cascade: an announcement coordinate together with the events only
  // it anchored, within the graph limits; beyond them, or when the graph
  // cannot be loaded, the coordinate alone.
  boost::asio::awaitable<DeletionOutcome> cascade_delete_announcement(std::string coordinate,
                                                                      platform::nostr::PublicKey author,
                                                                      std::uint64_t cutoff, HoldingSource source,
                                                                      ArchivedIds& archived);
  // The events a cascade found that lost their anchor, held with the
  // coordinate's record and deleted; none when the repository could not be
  // archived, and then nothing is deleted.
  boost::asio::awaitable<std::optional<DeletionOutcome>> delete_cascade_orphans(
      const std::string& coordinate, const std::string& identifier, platform::nostr::PublicKey author,
      std::uint64_t cutoff, HoldingSource source, const cascade::IdSet& orphans, ArchivedIds& archived);
  // Whether the cascade of its repository's announcement would take the
  // pull request now, stored or about to be: no announcement it names is
  // stored, and nothing else keeps it. Unsure counts as kept.
  boost::asio::awaitable<bool> pull_request_unanchored(const platform::nostr::Event& pr) const;
  // A stored pull request that the cascade of its repository's
  // announcement would take now (no announcement it names is stored, and
  // nothing else keeps it), taken so; whether it went.
  boost::asio::awaitable<bool> cascade_delete_unanchored_pull_request(const platform::nostr::Event& pr,
                                                                      std::uint64_t cutoff, HoldingSource source,
                                                                      ArchivedIds& archived);
  // One stored announcement's repository deleted through the cascade under
  // the scope's write lock, with the holding source "blacklist",
  // "whitelist" or "delist". An error for a wrong kind or a missing
  // identifier, and when the cascade did not delete the announcement
  // (a failed archive preserves it, a store failure): the error says which.
  boost::asio::awaitable<platform::Result<DeletionOutcome>> apply_blacklist_deletion_for_announcement(
      platform::nostr::Event announcement);
  boost::asio::awaitable<platform::Result<DeletionOutcome>> apply_whitelist_deletion_for_announcement(
      platform::nostr::Event announcement);
  boost::asio::awaitable<platform::Result<DeletionOutcome>> apply_delist_deletion_for_announcement(
      platform::nostr::Event announcement);
  boost::asio::awaitable<platform::Result<DeletionOutcome>> apply_listing_deletion_for_announcement(
      platform::nostr::Event announcement, HoldingSource source, std::string_view word);
  // The stored events of an accepted address created at or before `until`;
  // an address the cascade does not follow gives none.
  boost::asio::awaitable<std::expected<std::vector<platform::nostr::Event>, std::string>>
  query_address_events_until(std::string address, std::uint64_t until) const;
  // The graph around the versions of `coordinate`, breadth first.
  boost::asio::awaitable<std::expected<cascade::CascadeGraph, cascade::CascadeExpansionError>>
  expand_cascade_graph_from_db(std::vector<platform::nostr::Event> versions, std::string coordinate) const;
  void set_cascade_limits(cascade::CascadeLimits limits) { limits_ = limits; }
  const cascade::CascadeLimits& cascade_limits() const { return limits_; }

  // Whether a stored announcement of (owner, identifier) serves its
  // repository; unsure counts as served.
  boost::asio::awaitable<bool> stored_announcement_serves(const platform::nostr::PublicKey& owner,
                                                          const std::string& identifier) const;

  // Held (purgatory) targets of a request.
  bool purgatory_target_would_be_removed(const platform::nostr::Event& request) const;
  // What the request names among the held events, read before they are
  // removed: the repositories a push that one of them authorised may be
  // moving (their locks wait for such a push to end), the held states by
  // identifier (realigned after the removal, so that no ref stays where
  // only a deleted state put it) and the held pull requests (whose
  // refs/nostr/<id> go as a stored one's do).
  struct HeldTargets {
    std::vector<RepositoryScope> scopes;
    std::map<std::string, std::vector<platform::nostr::Event>> states;
    std::vector<platform::nostr::Event> pull_requests;
  };
  boost::asio::awaitable<HeldTargets> held_targets(const platform::nostr::Event& request) const;
  // Adds to `scopes` the repository of every owner whose announcement of
  // `identifier` is held or stored (one without an announcement has no
  // repository to lock); a failed read adds the held owners' only.
  boost::asio::awaitable<void> add_identifier_scopes(const std::string& identifier,
                                                     std::vector<RepositoryScope>& scopes) const;
  // The identifiers whose stored states the request reads in its rollback,
  // realignment or no-active-state step and whose held states it does not
  // all take out: a promotion of one under way may be about to save a
  // state the request would not see, nor meet in the look after that save.
  // (One whose held states it all takes out meets what the promotion saves
  // in that look.)
  std::set<std::string> identifiers_read_beside_promotions(const platform::nostr::Event& request,
                                                           const std::map<platform::nostr::EventId, platform::nostr::Event>& targets,
                                                           const HeldTargets& held) const;
  // The write locks of `scopes`, and of every repository of `identifiers`,
  // held once no promotion of `identifiers` is under way: what the request
  // reads of them then includes what such a promotion saved. The request
  // is in line for `identifiers` (RepositoryLifecycleLocks::line_up) from
  // the start until `line` goes, so it waits only for the promotions under
  // way when it came and for what they start. A push marks its promotion
  // before it lets go of its read lock, so none can be marked while these
  // locks are held, and every other promotion begins only while no request
  // is in line; with one marked, the locks are let go before the wait (the
  // promotion may take one of them) and taken again after it. Such a
  // request steps its `application` aside first: the saves under way no
  // longer wait for it, as it waits for them.
  //
  // `cascaded` are the identifiers whose announcements the request deletes,
  // and with them (by the cascade) their states and pull requests. With
  // `identifiers`, the request waits for their promotions too. Without, it
  // waits for none: it is in line for them, so the promotions that begin
  // later come after it, and the saves of those under way wait at their
  // door for its application to end (Tombstones::open_save_section) and
  // then do not save what its cascade took.
  struct RequestLocks {
    std::vector<LifecycleWriteGuard> guards;
    RepositoryLifecycleLocks::RequestInLine line;
  };
  boost::asio::awaitable<RequestLocks> write_after_promotions(std::vector<RepositoryScope> scopes,
                                                              std::set<std::string> identifiers,
                                                              std::set<std::string> cascaded,
                                                              Tombstones::Application* application) const;
  boost::asio::awaitable<DeletionOutcome> remove_purgatory_targets(platform::nostr::Event request);
  // One held announcement with its bare repository (unless a stored
  // announcement serves it) and, when it was the identifier's last, the
  // identifier's held state events.
  boost::asio::awaitable<DeletionOutcome> evict_purgatory_entry(platform::nostr::PublicKey owner,
                                                                std::string identifier, ArchivedIds& removed);
  // Replaces the directory at `path` by an empty thin view of the
  // identifier's SHA-1 family.
  boost::asio::awaitable<platform::Result<void>> replace_live_repo_with_empty_purgatory_repo(
      std::filesystem::path path, std::string identifier) const;

  // The stored, locally actionable requests that cover `event` and have not
  // expired at `now`: the author's requests to vanish created at or after
  // it, the author's deletion requests naming its id, and deletion requests
  // naming its coordinate created at or after it. Read without the
  // lifecycle lock; sorted, vanish requests first.
  boost::asio::awaitable<platform::Result<std::vector<RequestLifecycleRecord>>> covering_requests(
      const platform::nostr::Event& event, std::uint64_t now) const;

  // Request processing.
  boost::asio::awaitable<platform::relay::PolicyResult> handle(platform::nostr::Event request);
  // A recorded request applied to what is stored and held now, as when it
  // came: for an event saved after the request had looked. The stored `e`
  // targets of other authors are left alone.
  boost::asio::awaitable<void> reapply(platform::nostr::Event request);
  // Adds to `targets` the request's `e` targets stored now by its author.
  boost::asio::awaitable<void> add_stored_targets(const platform::nostr::Event& request,
                                                  std::map<platform::nostr::EventId, platform::nostr::Event>& targets) const;
  // Under the lifecycle lock: reads the request's lifecycle and records it
  // with `classification` unless a copy seen earlier is past its served
  // window. The answer to give instead when the request goes no further
  // ("duplicate" for such a copy, "error" when the store failed); the logs
  // name the request by `log_name`, the answers by `noun`.
  boost::asio::awaitable<std::optional<platform::relay::PolicyResult>> record_request_lifecycle(
      const platform::nostr::Event& request, RequestClassification classification, std::string_view log_name,
      std::string_view noun) const;
  // A request to vanish, applied to the stored data: under the write locks
  // of all the author's repositories, each announcement with the events
  // only it anchored, then the author's other events and the gift wraps
  // addressed to the author, all created up to the request (the request
  // itself stays). An error only when the author's events could not be read.
  // `line` takes the request's place in line for the identifiers of the
  // author's repositories (whose cascade takes their states and pull
  // requests, whoever wrote them); the caller keeps it until it has also
  // taken the author's held events out.
  boost::asio::awaitable<platform::Result<DeletionOutcome>> apply_nip62_vanish(
      platform::nostr::Event request, RepositoryLifecycleLocks::RequestInLine& line);
  // Whether applying the request would remove anything, stored or held;
  // nothing is changed.
  boost::asio::awaitable<platform::Result<bool>> would_nip62_vanish_stored_data(platform::nostr::Event request) const;
  boost::asio::awaitable<std::optional<platform::relay::PolicyResult>> mark_request_used(
      const platform::nostr::Event& request) const;
  static std::vector<platform::nostr::EventId> e_tag_ids(const platform::nostr::Event& request);
  // The identifiers of the author's own repository coordinates (kinds 30617
  // and 30618 among the `a` tags) that name something: a repository lock
  // someone holds or waits for, a held announcement, a folder on disk or a
  // stored version of the coordinate. Only these are locked and worked on;
  // for any other name there is nothing to delete, and whatever is made for
  // it once the request is recorded meets the request at the gate or in the
  // look after its save. Asked after the record; the lock is looked at
  // first, so that work under it that began before has left its traces by
  // the later looks.
  boost::asio::awaitable<std::set<std::string>> coordinate_repositories(const platform::nostr::Event& request) const;
  // The removal half of handle(), after the request was recorded: `targets`
  // are its stored `e` targets, all the author's. With `after_promotions`
  // it first waits for the promotions under way of the identifiers it
  // reads (write_after_promotions), stepping `application` aside; an
  // application again from inside a promotion's look after its save passes
  // false, as it would wait for its own promotion.
  boost::asio::awaitable<platform::relay::PolicyResult> apply_recorded(
      platform::nostr::Event request, std::map<platform::nostr::EventId, platform::nostr::Event> targets,
      bool after_promotions = true, Tombstones::Application* application = nullptr);

  // Every stored version of the author's own replaceable or addressable
  // coordinate up to `cutoff`.
  boost::asio::awaitable<DeletionOutcome> delete_coordinate_from_main_db(std::string coordinate,
                                                                         platform::nostr::PublicKey author,
                                                                         std::uint64_t cutoff, HoldingSource source,
                                                                         ArchivedIds& archived);
  // The same, then the state events of `identifier` when no announcement
  // of it remains.
  boost::asio::awaitable<DeletionOutcome> delete_announcement_coordinate_and_maybe_state(
      std::string coordinate, std::string identifier, platform::nostr::PublicKey author, std::uint64_t cutoff,
      HoldingSource source, ArchivedIds& archived);
  // The state events of `identifier` when no announcement of it is stored.
  boost::asio::awaitable<DeletionOutcome> delete_repo_state_if_identifier_is_unanchored(std::string identifier,
                                                                                         std::uint64_t cutoff,
                                                                                         HoldingSource source,
                                                                                         ArchivedIds& archived);

  // Pull-request refs.
  static std::set<std::string> pr_identifiers_from_a_tags(const platform::nostr::Event& event);
  static std::optional<PrAnnouncementScope> pr_event_primary_announcement_scope(const platform::nostr::Event& event);
  boost::asio::awaitable<std::set<std::filesystem::path>> collect_normal_repo_paths_for_pr_event(
      platform::nostr::Event event) const;
  std::set<std::filesystem::path> collect_quorl06_repo_paths_for_pr_event(const platform::nostr::Event& event) const;
  // Removes refs/nostr/<id> wherever it may be, and emptied contributor
  // repositories; failures are logged only.
  boost::asio::awaitable<void> delete_pr_event_git_refs(platform::nostr::Event event) const;

  // Rollback of a deleted active version, and the coordinate helpers.
  boost::asio::awaitable<void> rollback_deleted_active_replaceable(ReplaceableRollbackPlan plan) const;
  static std::optional<ParsedCoordinate> parse_coordinate(std::string_view text);
  static std::vector<std::string> a_tag_coordinates(const platform::nostr::Event& event);
  static std::set<std::string> state_a_tag_identifiers_for_author(const platform::nostr::Event& request);
  // The identifiers of the request's `a` tags of `kind` that name its
  // author's own coordinates.
  static std::set<std::string> a_tag_identifiers_for_author(const platform::nostr::Event& request,
                                                            platform::nostr::Kind kind);
  // Whether a state event's author is one of `authorized` (64 lowercase
  // hex digits each).
  static bool state_author_is_authorized(const platform::nostr::Event& state,
                                         const std::vector<std::string>& authorized);
  // Aligns the live repositories of `identifier` with the active state of
  // each owner's maintainers. A scope left without any authorised state
  // moves to purgatory only when it is in `transitionable` (the request's
  // author's own repositories whose state it changed); any other is left as
  // it is.
  // `removed_held` are held states of the identifier the request took out
  // of purgatory: in a repository left without an authorised state, the
  // refs still at what only they named (a push they authorised) go.
  // In `repo`, the refs still at what one of `removed` (held states taken
  // out of purgatory) named; under the family's lease.
  boost::asio::awaitable<void> clear_refs_of_removed_states(const std::filesystem::path& repo, std::string identifier,
                                                            const std::vector<platform::nostr::Event>& removed);
  boost::asio::awaitable<void> realign_identifier_state(std::string identifier,
                                                        const std::set<std::string>& transitionable_owners = {},
                                                        std::uint64_t cutoff = 0,
                                                        const std::vector<platform::nostr::Event>& removed_held = {});

 private:
  boost::asio::awaitable<void> transition_announcement_scope_to_purgatory(events::RepositoryAnnouncement announcement,
                                                                          std::uint64_t cutoff);
  boost::asio::awaitable<void> rollback_deleted_active_state(ReplaceableRollbackPlan plan) const;
  boost::asio::awaitable<void> rollback_deleted_active_announcement(ReplaceableRollbackPlan plan) const;
  void cleanup_zero_ref_quorl06_repo_if_idle(const std::filesystem::path& repo) const;

  DeletionContext context_;
  std::filesystem::path git_root_;
  std::string service_address_;
  cascade::CascadeLimits limits_;
};

// The first `d` value of an event.
std::optional<std::string> identifier_from_event(const platform::nostr::Event& event);

}  // namespace vesk::nostr::lifecycle::deletion
