#pragma once
// Finding the identifier families and their views on disk, and inspecting
// one family: is the store there and of the right format, does every view
// borrow from it, are the packs whole, is every object a served ref names
// present with its whole history, is the graph connected, do views still
// carry shallow markers.
// Everything here is blocking and read-only towards the repositories.
//
// The storage migration asks the same questions through FamilyInspector
// before it retires its backups; GitFamilyInspector answers them with the
// functions below.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "src/git/storage/family_key.hpp"
#include "src/git/storage/local_git_storage.hpp"

namespace vesk::git::integrity {

inline constexpr std::string_view kLogTarget = "vesk_quorl::git::integrity";

// Why an inspection runs.
enum class InspectionTrigger { Migration, Scheduled, Manual };

// A served ref whose target object is absent from the family.
struct MissingRefTarget {
  std::filesystem::path view;
  std::string ref_name;
  std::string oid;
  friend bool operator==(const MissingRefTarget&, const MissingRefTarget&) = default;
};

struct FamilyIntegrityReport {
  std::string identifier;
  storage::ObjectFormat object_format = storage::ObjectFormat::Sha1;
  std::vector<std::filesystem::path> views;  // sorted
  std::vector<MissingRefTarget> missing_ref_targets;
  // Served refs whose target is present but not everything it reaches.
  std::vector<MissingRefTarget> incomplete_ref_targets;
  std::vector<std::filesystem::path> invalid_alternates;
  std::vector<std::filesystem::path> shallow_views;
  std::vector<std::string> pack_errors;       // sorted
  std::vector<std::string> fsck_diagnostics;  // at most 64 of at most 2048 characters
  std::set<std::string> missing_oids;

  bool healthy() const {
    return !history_incomplete() && invalid_alternates.empty() && shallow_views.empty() && pack_errors.empty() &&
           fsck_diagnostics.empty();
  }
  // Some object a ref reaches is not here (the family then does not vouch
  // for its refs, git::history_checked).
  bool history_incomplete() const {
    return !missing_oids.empty() || !missing_ref_targets.empty() || !incomplete_ref_targets.empty();
  }
  // What a repair asks the clone URLs for: the missing objects and the tips
  // whose history is incomplete.
  std::set<std::string> wanted_from_sources() const {
    std::set<std::string> out = missing_oids;
    for (const auto& t : incomplete_ref_targets) out.insert(t.oid);
    return out;
  }
};

inline constexpr std::size_t kMaxFsckDiagnostics = 64;
inline constexpr std::size_t kMaxDiagnosticChars = 2048;

// Every family on disk, sorted by format name and then identifier.
platform::Result<std::vector<storage::FamilyKey>> discover_families(const storage::LocalGitStorage& storage);

struct FamilySelection {
  std::vector<storage::FamilyKey> selected;  // discovery order
  std::vector<std::string> unmatched;        // sorted, each once
};
// An empty request selects every family.
FamilySelection select_families(const std::vector<storage::FamilyKey>& families,
                                const std::vector<std::string>& requested);

// Owner views <root>/<npub>/<id>.git and contributor views
// <root>/prs/<64 hex>/<id>.git of the family's format, sorted by path.
platform::Result<std::vector<std::filesystem::path>> discover_views(const storage::LocalGitStorage& storage,
                                                                    const storage::FamilyKey& key);

platform::Result<FamilyIntegrityReport> inspect_family(const storage::LocalGitStorage& storage,
                                                       const storage::FamilyKey& key);

// Succeeds when the family holds every object reachable from those refs of
// `source` whose tips it already has.
platform::Result<void> family_contains_closure(const std::filesystem::path& family,
                                               const std::filesystem::path& source);

// Only a failure to start git is an error.
platform::Result<bool> oid_exists(const std::filesystem::path& repo, std::string_view oid);

// The served refs (of `refs`, all present in `family`) whose history the
// family lacks part of, trusting no ref, and the missing objects git names.
struct HistoryWalk {
  std::vector<MissingRefTarget> incomplete;
  std::set<std::string> missing;
};
platform::Result<HistoryWalk> walk_served_histories(const std::filesystem::path& family,
                                                    const std::vector<MissingRefTarget>& refs);
// (ref name, object id) in git's order.
platform::Result<std::vector<std::pair<std::string, std::string>>> list_refs(const std::filesystem::path& repo);

struct Connectivity {
  std::set<std::string> missing;
  std::vector<std::string> diagnostics;
};
platform::Result<Connectivity> inspect_connectivity(const std::filesystem::path& family,
                                                    storage::ObjectFormat format);
// The fsck output reading of inspect_connectivity, for a failed run.
Connectivity read_fsck_failure(std::string_view output, storage::ObjectFormat format, std::string_view exit_text);

class FamilyInspector {
 public:
  virtual ~FamilyInspector() = default;
  // Blocking.
  virtual platform::Result<FamilyIntegrityReport> inspect_family(const storage::LocalGitStorage& storage,
                                                                 const storage::FamilyKey& key,
                                                                 InspectionTrigger trigger) const = 0;
  // Blocking.
  virtual platform::Result<void> family_contains_closure(const std::filesystem::path& family,
                                                         const std::filesystem::path& source) const = 0;
};

// The inspector over git itself.
class GitFamilyInspector final : public FamilyInspector {
 public:
  platform::Result<FamilyIntegrityReport> inspect_family(const storage::LocalGitStorage& storage,
                                                         const storage::FamilyKey& key,
                                                         InspectionTrigger) const override {
    return integrity::inspect_family(storage, key);
  }
  platform::Result<void> family_contains_closure(const std::filesystem::path& family,
                                                 const std::filesystem::path& source) const override {
    return integrity::family_contains_closure(family, source);
  }
};

}  // namespace vesk::git::integrity
