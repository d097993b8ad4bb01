#include "src/git/migration/retire.hpp"
#include "src/git/migration/fs_helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/base/encoding.hpp"
#include "platform/base/log.hpp"
#include "src/git/migration/candidate.hpp"
#include "src/git/migration/family_union.hpp"
#include "src/git/migration/install.hpp"
#include "src/git/migration/objects.hpp"
#include "src/git/migration/scan.hpp"

namespace vesk::git::migration {

namespace fs = std::filesystem;
namespace lg = platform::log;
using platform::Error;
using platform::Result;

namespace {

std::string text_of(const std::string& s) { return s; }
std::string text_of(const fs::path& p) { return p.string(); }
std::string text_of(const integrity::MissingRefTarget& t) { return t.view.string() + ":" + t.ref_name + " " + t.oid; }

template <class Range>
std::string joined(const Range& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += text_of(s);
  }
  return out;
}

// The checks that must pass before one backup may go.
Result<void> verify_unit(const storage::LocalGitStorage& storage, const storage::FamilyKey& key, const fs::path& family,
                         const RetirementUnit& unit) {
  if (!storage.is_thin_view(key, unit.view_path))
    return platform::fail(fmt::format("migrated path {} is not an installed thin view", unit.view_path.string()));
  VESK_TRY_VOID(verify_view(unit.view_path, unit.journal.refs, unit.journal.head));
  VESK_TRY(auto objects, list_all_objects(unit.backup_path));
  return platform::ctx(ensure_oids(family, objects),
                       "family must contain every Git-readable object of backup " + unit.backup_path.string());
}

}  // namespace

Result<void> remove_shallow_marker(const fs::path& view) {
  std::error_code ec;
  fs::remove(view / "shallow", ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return io_error(ec, "remove shallow marker " + (view / "shallow").string());
  return fsync_directory(view);
}

Result<bool> remove_retired_backup(const fs::path& root, const fs::path& backup) {
  auto broot = backup_root(root);
  if (!strictly_inside(backup, broot))
    return platform::fail("refusing to remove path outside migration backup root: " + backup.string(),
                          platform::ErrorKind::InvalidInput);
  std::error_code ec;
  auto removed = fs::remove_all(backup, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return io_error(ec, "remove retired backup " + backup.string());
  if (!backup.has_parent_path()) return platform::fail("migration backup has no parent");
  for (auto dir = backup.parent_path(); strictly_inside(dir, broot); dir = dir.parent_path()) {
    std::error_code rec;
    fs::remove(dir, rec);
    if (!rec) continue;
    if (rec != std::errc::directory_not_empty && rec != std::errc::no_such_file_or_directory)
      VESK_LOG_WARN(kLogTarget, "Could not prune empty migration backup directory", lg::field("directory", dir.string()),
                    lg::field("error", rec.message()));
    if (rec != std::errc::no_such_file_or_directory) break;
  }
  if (fs::is_directory(broot, ec)) VESK_TRY_VOID(fsync_directory(broot));
  return removed > 0 && removed != static_cast<std::uintmax_t>(-1);
}

Result<void> quarantine_unindexed_packs(const fs::path& root, const storage::FamilyKey& key, const fs::path& family) {
  auto pack_dir = family / "objects" / "pack";
  std::error_code ec;
  if (!fs::is_directory(pack_dir, ec)) return {};
  std::vector<fs::path> orphans;
  fs::directory_iterator it(pack_dir, ec);
  if (ec) return io_error(ec, "list " + pack_dir.string());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto& p = it->path();
    if (p.extension() == ".pack" && is_regular(p) && !is_regular(fs::path(p).replace_extension(".idx")))
      orphans.push_back(p);
  }
  if (ec) return io_error(ec, "list " + pack_dir.string());
  auto qdir = migration_root(root) / "unindexed-packs" / std::string(key.format().text()) / key.identifier();
  for (const auto& pack : orphans) {
    VESK_TRY(auto digest, sha256_file(pack));
    auto target = qdir / (platform::hex_encode(digest) + ".pack");
    if (fs::exists(fs::symlink_status(target, ec))) {
      VESK_TRY(auto existing, sha256_file(target));
      if (existing != digest)
        return platform::fail("quarantined pack content does not match its digest path: " + target.string());
      // Same content already quarantined: moving this duplicate over it loses nothing.
      fs::rename(pack, target, ec);
      if (ec) return io_error(ec, "quarantine pack " + pack.string());
    } else {
      if (!target.has_parent_path()) return platform::fail("quarantine has no parent");
      fs::create_directories(target.parent_path(), ec);
      if (ec) return io_error(ec, "create quarantine " + target.parent_path().string());
      fs::rename(pack, target, ec);
      if (ec) return io_error(ec, "quarantine pack " + pack.string());
      VESK_TRY_VOID(fsync_directory(target.parent_path()));
    }
    VESK_LOG_WARN(kLogTarget, "Quarantined a Git-invisible pack without an index before backup retirement",
                  lg::field("pack", pack.string()));
  }
  return {};
}

Result<RetirementOutcome> retire_family_backups(const storage::LocalGitStorage& storage, const storage::FamilyKey& key,
                                                std::vector<RetirementUnit> units,
                                                const integrity::FamilyInspector* inspector) {
  const auto& root = storage.root();
  std::stable_sort(units.begin(), units.end(),
                   [](const RetirementUnit& a, const RetirementUnit& b) { return a.journal_path < b.journal_path; });
  RetirementOutcome outcome;
  auto keep_all = [&] {
    for (const auto& u : units) outcome.kept_journals.push_back(u.journal_path);
    return outcome;
  };
  if (units.empty()) return outcome;
  const std::string format(key.format().text());

  auto report = inspector ? inspector->inspect_family(storage, key, integrity::InspectionTrigger::Migration)
                          : platform::fail("identifier-family integrity inspection is not available");
  if (!report) {
    auto err = std::move(report).error().context("inspect migrated identifier family " + key.identifier() +
                                                 " before retiring backups");
    VESK_LOG_WARN(kLogTarget, "Keeping migration backups because identifier-family integrity could not be inspected",
                  lg::field("identifier", key.identifier()), lg::field("object_format", format),
                  lg::field("error", err.display()));
    return keep_all();
  }
  if (!report->healthy()) {
    VESK_LOG_ERROR(kLogTarget, "Identifier family is unhealthy after migration; retaining its backups for automatic integrity repair",
                   lg::field("identifier", key.identifier()), lg::field("object_format", format),
                   lg::field("missing_oids", joined(report->missing_oids)),
                   lg::field("missing_ref_targets", joined(report->missing_ref_targets)),
                   lg::field("invalid_alternates", joined(report->invalid_alternates)),
                   lg::field("shallow_views", joined(report->shallow_views)),
                   lg::field("pack_errors", joined(report->pack_errors)),
                   lg::field("fsck_diagnostics", joined(report->fsck_diagnostics)));
    return keep_all();
  }

  auto family = storage.family_repo_path(key);
  VESK_TRY_VOID(quarantine_unindexed_packs(root, key, family));

  for (auto& unit : units) {
    if (auto ok = verify_unit(storage, key, family, unit); !ok) {
      auto err = std::move(ok).error().context("verify migrated family before retiring backup " + unit.backup_path.string());
      VESK_LOG_ERROR(kLogTarget, "Keeping unverifiable migration backup as operator-managed rollback material",
                     lg::field("identifier", key.identifier()), lg::field("object_format", format),
                     lg::field("backup", unit.backup_path.string()), lg::field("error", err.display()));
      outcome.kept_journals.push_back(unit.journal_path);
      continue;
    }
    if (is_regular(unit.backup_path / "shallow")) {
      if (auto closure = inspector->family_contains_closure(family, unit.backup_path); !closure) {
        VESK_LOG_WARN(kLogTarget, "Family closure of a shallow legacy repository is unresolved; retaining its backup",
                      lg::field("backup", unit.backup_path.string()), lg::field("error", closure.error().display()));
        outcome.kept_journals.push_back(unit.journal_path);
        continue;
      }
      VESK_TRY_VOID(remove_shallow_marker(unit.view_path));
      VESK_LOG_INFO(kLogTarget, "Removed server-side shallow marker; the family holds the complete closure",
                    lg::field("view", unit.view_path.string()));
    }
    unit.journal.state = JournalState::Retired;
    VESK_TRY_VOID(write_journal(unit.journal_path, unit.journal));
    VESK_TRY_VOID(remove_retired_backup(root, unit.backup_path));
    VESK_TRY_VOID(remove_journal(unit.journal_path));
    ++outcome.retired;
  }
  if (outcome.kept_journals.empty())
    VESK_TRY_VOID(remove_migration_staging(union_pack_dir(root, key), union_packs_root(root)));
  return outcome;
}

Result<void> verify_all_views(const fs::path& root, const std::vector<fs::path>& retained) {
  VESK_TRY(auto legacy, scan_active_legacy_views(root));
  if (!legacy.empty()) return platform::fail("legacy Git repositories remain after storage migration");
  VESK_TRY(auto journals, load_journals(root));
  auto same = [](const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); };
  for (const auto& [path, journal] : journals) {
    bool kept = std::any_of(retained.begin(), retained.end(), [&](const fs::path& r) { return same(r, path); });
    if (!kept) return platform::fail("unretired migration journal remains for " + journal.relative_path);
  }
  return {};
}

}  // namespace vesk::git::migration
