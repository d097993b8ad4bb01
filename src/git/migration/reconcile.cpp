#include "src/git/migration/reconcile.hpp"
#include "src/git/migration/fs_helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "src/git/migration/install.hpp"
#include "src/git/migration/retire.hpp"
#include "src/git/migration/scan.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/util/repository_identifier.hpp"

namespace vesk::git::migration {

namespace fs = std::filesystem;
using platform::Result;

namespace {

void drop_candidates_of(std::vector<Candidate>& candidates, const fs::path& root, const fs::path& view) {
  std::erase_if(candidates, [&](const Candidate& c) {
    return (root / c.relative_path).lexically_normal() == view.lexically_normal();
  });
}

}  // namespace

bool is_safe_view_path(const fs::path& rel) {
  if (rel.empty() || rel.is_absolute() || rel.has_root_path()) return false;
  std::vector<std::string> parts;
  for (const auto& c : rel) {
    auto s = c.string();
    if (s.empty() || s == "." || s == "..") return false;
    parts.push_back(std::move(s));
  }
  if (parts.size() == 2) {
    if (!is_npub_owner(parts[0])) return false;
  } else if (parts.size() == 3) {
    if (parts[0] != "prs" || !is_hex_owner(parts[1])) return false;
  } else {
    return false;
  }
  const auto& repo = parts.back();
  return repo.ends_with(".git") && validate_repository_identifier(repo.substr(0, repo.size() - 4));
}

Result<std::vector<RetirementUnit>> reconcile_journals(const fs::path& root, bool storage_current,
                                                       const std::vector<LoadedJournal>& journals,
                                                       std::vector<Candidate>& candidates, MigrationCounters& counters) {
  storage::LocalGitStorage storage(root);
  std::vector<RetirementUnit> units;
  for (const auto& [journal_path, journal] : journals) {
    if (journal.version != 1)
      return platform::fail(
          fmt::format("unsupported migration journal version {} in {}", journal.version, journal_path.string()));
    fs::path rel(journal.relative_path);
    if (!is_safe_view_path(rel)) return platform::fail("unsafe migration view path " + journal.relative_path);
    auto name = rel.filename().string();
    name.resize(name.size() - 4);
    if (journal.identifier != name)
      return platform::fail(fmt::format("migration journal identifier {} does not match path {}",
                                        storage::debug_quoted(journal.identifier), journal.relative_path));
    std::optional<storage::ObjectFormat> format;
    if (journal.object_format == "sha1") format = storage::ObjectFormat::Sha1;
    if (journal.object_format == "sha256") format = storage::ObjectFormat::Sha256;
    if (!format)
      return platform::fail("unsupported journal object format " + storage::debug_quoted(journal.object_format));
    VESK_TRY(auto key, storage::FamilyKey::make(*format, journal.identifier));
    auto view = root / rel;
    auto backup = backup_root(root) / rel;

    if (journal.state == JournalState::Retired) {
      VESK_TRY(bool removed, remove_retired_backup(root, backup));
      if (removed) ++counters.retired_backups;
      VESK_TRY_VOID(remove_journal(journal_path));
      continue;
    }
    if (exists_entry(view) && storage.is_thin_view(key, view)) {
      if (!storage_current) VESK_TRY_VOID(verify_view(view, journal.refs, journal.head));
      ViewJournal updated = journal;
      if (updated.state != JournalState::Complete) {
        updated.state = JournalState::Complete;
        VESK_TRY_VOID(write_journal(journal_path, updated));
      }
      drop_candidates_of(candidates, root, view);
      units.push_back(RetirementUnit{journal_path, std::move(updated), view, backup});
      continue;
    }
    if (storage_current && journal.state == JournalState::Complete) {
      bool has_backup = is_dir(backup);
      if (exists_entry(view) && has_backup)
        return platform::fail("both legacy view and migration backup exist for " + journal.relative_path);
      if (!exists_entry(view) && has_backup)
        units.push_back(RetirementUnit{journal_path, journal, view, backup});
      else
        VESK_TRY_VOID(remove_journal(journal_path));
      continue;
    }
    fs::path source;
    if (!is_dir(backup)) {
      if (!is_dir(view))
        return platform::fail(
            fmt::format("migration journal {} has neither source nor backup repository", journal_path.string()));
      source = view;
    } else {
      if (exists_entry(view))
        return platform::fail("both legacy view and migration backup exist for " + journal.relative_path);
      source = backup;
    }
    drop_candidates_of(candidates, root, view);
    candidates.push_back(Candidate{source, rel, key, backup, journal_path, true});
  }
  return units;
}

}  // namespace vesk::git::migration
