#include "src/git/migration/run.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <system_error>
#include <tuple>

#include "platform/base/log.hpp"
#include "src/git/migration/family_union.hpp"
#include "src/git/migration/reconcile.hpp"
#include "src/git/migration/retire.hpp"
#include "src/git/migration/scan.hpp"
#include "src/util/progress.hpp"

namespace vesk::git::migration {

namespace fs = std::filesystem;
namespace lg = platform::log;
using platform::Error;
using platform::Result;

namespace {

using KeyOrder = std::tuple<int, std::string>;

KeyOrder order_of(const storage::FamilyKey& key) { return {static_cast<int>(key.format().value()), key.identifier()}; }

struct Group {
  storage::FamilyKey key;
  std::vector<Candidate> candidates;
  std::vector<RetirementUnit> units;
};

Result<MigrationCounters> run(const fs::path& root, const MigrationOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return platform::fail(Error(ec.message(), platform::ErrorKind::Io).context("create Git data directory " + root.string()));
  storage::LocalGitStorage storage(root);
  const auto& abs_root = storage.root();

  VESK_TRY(bool current, validate_storage_version(abs_root));
  std::vector<fs::path> not_repositories;
  VESK_TRY(auto candidates, scan_active_legacy_views(abs_root, &not_repositories));
  // One such folder must not keep every other repository from being served.
  for (const auto& path : not_repositories)
    VESK_LOG_WARN(kLogTarget, "Skipping a repository folder that is not a git repository; it is left as it is",
                  lg::field("path", path.string()));
  VESK_TRY(auto journals, load_journals(abs_root));
  MigrationCounters counters;
  if (current && candidates.empty() && journals.empty()) return counters;

  VESK_TRY(auto units, reconcile_journals(abs_root, current, journals, candidates, counters));

  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.source_path < b.source_path; });
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const Candidate& a, const Candidate& b) { return a.source_path == b.source_path; }),
                   candidates.end());

  std::map<KeyOrder, Group> groups;
  for (auto& c : candidates) {
    auto [it, _] = groups.try_emplace(order_of(c.family_key), Group{c.family_key, {}, {}});
    it->second.candidates.push_back(std::move(c));
  }
  for (auto& u : units) {
    auto fmt_value = u.journal.object_format == "sha256" ? storage::ObjectFormat::Sha256 : storage::ObjectFormat::Sha1;
    VESK_TRY(auto key, storage::FamilyKey::make(fmt_value, u.journal.identifier));
    auto [it, _] = groups.try_emplace(order_of(key), Group{key, {}, {}});
    it->second.units.push_back(std::move(u));
  }

  auto progress = progress::logged(kLogTarget, "Git identifier-family storage migration", candidates.size(),
                                   "repositories");
  std::vector<fs::path> retained;
  for (auto& [order, group] : groups) {
    if (!group.candidates.empty()) {
      VESK_TRY_VOID(build_family_union(storage, group.key, group.candidates));
      ++counters.families_built;
      for (const auto& c : group.candidates) {
        VESK_TRY(auto unit, install_view(storage, c, options.observer));
        ++(c.recovered ? counters.recovered_views : counters.migrated_views);
        group.units.push_back(std::move(unit));
        progress.advance();
      }
    }
    VESK_TRY(auto outcome, retire_family_backups(storage, group.key, std::move(group.units), options.inspector));
    counters.retired_backups += outcome.retired;
    counters.retained_backups += outcome.kept_journals.size();
    retained.insert(retained.end(), outcome.kept_journals.begin(), outcome.kept_journals.end());
  }

  VESK_TRY_VOID(verify_all_views(abs_root, retained));
  VESK_TRY_VOID(write_atomic(storage.storage_version_path(), "1\n"));
  if (counters.migrated_views || counters.recovered_views || counters.retired_backups || counters.retained_backups)
    VESK_LOG_INFO(kLogTarget, "Git identifier-family storage migration completed",
                  lg::field("migrated_views", counters.migrated_views),
                  lg::field("recovered_views", counters.recovered_views),
                  lg::field("families_built", counters.families_built),
                  lg::field("retired_backups", counters.retired_backups),
                  lg::field("retained_backups", counters.retained_backups),
                  progress::duration_field(std::chrono::steady_clock::now() - started));
  return counters;
}

}  // namespace

Result<MigrationCounters> run_storage_migration(const fs::path& root, const MigrationOptions& options) {
  return platform::ctx(run(root, options), "upgrade Git repositories to identifier-family storage");
}

}  // namespace vesk::git::migration
