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

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/nostr/event.hpp"
#include "platform/nostr/filter.hpp"
#include "src/nostr/events/state.hpp"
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
  // only then deleted, by id.
  boost::asio::awaitable<DeletionOutcome> archive_and_delete_filter(platform::nostr::Filter filter,
                                                                    HoldingMetadata holding_template,
                                                                    ArchivedIds& archived, std::string reason);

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
  // Whether a state event's author is one of `authorized` (64 lowercase
  // hex digits each).
  static bool state_author_is_authorized(const platform::nostr::Event& state,
                                         const std::vector<std::string>& authorized);
  // The newest of `states` by an authorised author (greater created_at,
  // then the smaller id); null when none.
  static const events::RepositoryState* latest_authorized_state(const std::vector<events::RepositoryState>& states,
                                                                const std::vector<std::string>& authorized);
  // Aligns the live repositories of `identifier` with the active state of
  // each owner's maintainers.
  boost::asio::awaitable<void> realign_identifier_state(std::string identifier) const;

 private:
  boost::asio::awaitable<void> remove_live_repo_if_announcement_scope_unserved(platform::nostr::PublicKey owner,
                                                                               std::string identifier,
                                                                               std::string op) const;
  boost::asio::awaitable<DeletionOutcome> delete_repo_state_if_identifier_is_unanchored(std::string identifier,
                                                                                         std::uint64_t cutoff,
                                                                                         HoldingSource source,
                                                                                         ArchivedIds& archived);
  boost::asio::awaitable<void> rollback_deleted_active_state(ReplaceableRollbackPlan plan) const;
  boost::asio::awaitable<void> rollback_deleted_active_announcement(ReplaceableRollbackPlan plan) const;
  void cleanup_zero_ref_quorl06_repo_if_idle(const std::filesystem::path& repo) const;

  DeletionContext context_;
  std::filesystem::path git_root_;
  std::string service_address_;
};

// The first `d` value of an event.
std::optional<std::string> identifier_from_event(const platform::nostr::Event& event);

}  // namespace vesk::nostr::lifecycle::deletion
