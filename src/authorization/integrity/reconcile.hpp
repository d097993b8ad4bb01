#pragma once
// The authorization-integrity check: every served view's refs and HEAD are
// compared with what accepted events authorise and, with repair, moved
// there by compare-and-swap. Whatever cannot be decided automatically is
// kept and reported as needing manual inspection.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "src/authorization/integrity/expectation.hpp"
#include "src/git/integrity/family_repair_source.hpp"
#include "src/git/storage/family_key.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/util/progress.hpp"

namespace vesk::git::authorization_integrity {

// Where the check reads what accepted and held events say. The purgatory
// sync context implements it.
class AuthoritativeEvents {
 public:
  virtual ~AuthoritativeEvents() = default;
  // Every stored pull-request event.
  virtual boost::asio::awaitable<platform::Result<std::vector<platform::nostr::Event>>>
  accepted_pr_events_for_integrity() = 0;
  // The stored announcements and states of the identifier, without held ones.
  virtual boost::asio::awaitable<platform::Result<authorization::RepositoryData>>
  accepted_repository_data_for_integrity(std::string identifier) = 0;
  // The state events purgatory holds for the identifier.
  virtual std::vector<platform::nostr::Event> held_state_events(const std::string& identifier) const = 0;
  // A snapshot of the pull-request entries purgatory holds, by event id.
  virtual HeldPrEntries held_pr_entries() const = 0;
  virtual std::optional<std::string> service_address() const = 0;
};

struct AuthorizationSummary {
  std::uint64_t families = 0, views_checked = 0, healthy = 0, repaired = 0, repair_needed = 0,
                manual_inspection = 0, failed = 0, refs_created = 0, refs_updated = 0, refs_deleted = 0,
                heads_set = 0;
};

struct ViewOutcome {
  std::uint64_t refs_created = 0, refs_updated = 0, refs_deleted = 0, heads_set = 0;
  std::uint64_t refs_to_create = 0, refs_to_update = 0, refs_to_delete = 0, head_to_set = 0;
  std::vector<IntegrityIssue> issues;

  bool changed() const { return refs_created + refs_updated + refs_deleted + heads_set != 0; }
  bool would_change() const { return refs_to_create + refs_to_update + refs_to_delete + head_to_set != 0; }
};

using RefList = std::vector<std::pair<std::string, std::string>>;

struct AuthorizationPass {
  const storage::LocalGitStorage* storage = nullptr;
  AuthoritativeEvents* events = nullptr;
  integrity::FamilyRepairSource* repair_source = nullptr;
  std::vector<platform::nostr::Event> accepted_prs;
  HeldPrEntries held_prs;
  std::string trigger;
  bool repair = false;
};

// With `progress`, each family checked counts one item of it.
boost::asio::awaitable<void> run_families(const std::vector<storage::FamilyKey>& families,
                                          const AuthorizationPass& pass, AuthorizationSummary& summary,
                                          progress::Tracker* progress = nullptr);

// Errors only for failures of the family as a whole.
boost::asio::awaitable<platform::Result<void>> check_family(const storage::FamilyKey& key,
                                                            const AuthorizationPass& pass,
                                                            AuthorizationSummary& summary);

// `listed` is the listing the expectation was built against; a ref whose
// value moved since is left alone. Blocking.
platform::Result<ViewOutcome> reconcile_view(const std::filesystem::path& view, const ViewExpectation& expectation,
                                             const RefList& listed, storage::ObjectFormat format, bool repair);

// Git wrappers run in the view. Blocking.
platform::Result<void> update_ref_cas(const std::filesystem::path& view, const std::string& ref,
                                      const std::string& new_oid, const std::string& old_oid);
platform::Result<std::optional<std::string>> symbolic_head(const std::filesystem::path& view);

// Object ids of exactly the family's length, hex digits only.
bool is_full_object_id(std::string_view oid, storage::ObjectFormat format);

void log_issues(const std::vector<IntegrityIssue>& issues, const storage::FamilyKey& key,
                const std::filesystem::path& view, const ViewIdentity& identity, const AuthorizationPass& pass);
// `duration` says how long the pass took.
void log_startup_completion(const AuthorizationSummary& summary, bool scoped, std::size_t requested_identifiers,
                            const platform::log::Field& duration);
void log_manual_completion(const AuthorizationSummary& summary, const std::string& identifier, bool repair);

inline constexpr std::size_t kLoggedIssuesPerView = 16;

}  // namespace vesk::git::authorization_integrity
