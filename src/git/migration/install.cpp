#include "src/git/migration/install.hpp"
#include "src/git/git_command.hpp"
#include "src/git/migration/fs_helpers.hpp"

#include <fmt/format.h>

#include <system_error>

#include "platform/base/log.hpp"
#include "platform/process/run.hpp"
#include "src/git/migration/objects.hpp"
#include "src/git/storage/run_git.hpp"

namespace vesk::git::migration {

namespace fs = std::filesystem;
namespace pp = platform::process;
using platform::Error;
using platform::Result;

namespace {

Result<void> copy_file_if_regular(const fs::path& from, const fs::path& to) {
  if (!is_regular(from)) return {};
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return platform::fail(Error(ec.message(), platform::ErrorKind::Io));
  return {};
}

}  // namespace

fs::path view_staging_path(const fs::path& root, const fs::path& relative_path) {
  return migration_root(root) / "view-staging" / journal_name(relative_path);
}

Result<RefMap> snapshot_refs(const fs::path& repo) {
  pp::Command cmd = git_command({"for-each-ref", "--format=%(refname)%00%(objectname)%00%(symref)"});
  cmd.cwd = repo;
  VESK_TRY(auto out, pp::run_capture(cmd));
  if (!out.status.success())
    return platform::fail(
        fmt::format("list refs in {}: {}", repo.string(), storage::trimmed(pp::lossy_utf8(out.stderr_data))));
  RefMap refs;
  std::string_view rest = out.stdout_data;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto a = line.find('\0');
    auto b = a == std::string_view::npos ? a : line.find('\0', a + 1);
    if (b == std::string_view::npos || line.find('\0', b + 1) != std::string_view::npos)
      return platform::fail("unexpected git for-each-ref output", platform::ErrorKind::Protocol);
    RefSnapshot snap{std::string(line.substr(a + 1, b - a - 1)), std::nullopt};
    auto target = line.substr(b + 1);
    if (!target.empty()) snap.symbolic_target = std::string(target);
    refs.insert_or_assign(std::string(line.substr(0, a)), std::move(snap));
  }
  return refs;
}

Result<void> install_refs(const fs::path& view, const RefMap& refs) {
  for (const auto& [name, snap] : refs) {
    if (snap.symbolic_target) {
      VESK_TRY_VOID(run_git(view, {"symbolic-ref", name, *snap.symbolic_target}, "install migrated symbolic ref"));
      continue;
    }
    VESK_TRY(bool present, oid_is_available(view, snap.oid));
    if (present) {
      VESK_TRY_VOID(run_git(view, {"update-ref", "--end-of-options", name, snap.oid}, "install migrated ref"));
      continue;
    }
    // git refuses to point a ref at a missing object; keep the legacy ref as
    // the plain file it was, so the view serves exactly what it served.
    fs::path rel(name);
    bool safe = !rel.is_relative() ? false : !rel.empty();
    for (const auto& c : rel) {
      auto s = c.string();
      if (s.empty() || s == "." || s == "..") safe = false;
    }
    if (!safe) return platform::fail("unsafe migrated ref name " + name, platform::ErrorKind::InvalidInput);
    VESK_TRY_VOID(write_atomic(view / rel, snap.oid + "\n"));
    VESK_LOG_WARN(kLogTarget, "Preserving a pre-existing ref whose target object is missing",
                  platform::log::field("view", view.string()), platform::log::field("reference", name),
                  platform::log::field("oid", snap.oid));
  }
  return {};
}

Result<void> preserve_view_configuration(const storage::LocalGitStorage& storage, const storage::FamilyKey& key,
                                         const fs::path& legacy, const fs::path& view) {
  if (is_regular(legacy / "config")) {
    VESK_TRY_VOID(copy_file_if_regular(legacy / "config", view / "config"));
    // The family alternate always wins over whatever the legacy config said.
    VESK_TRY_VOID(storage.configure_thin_view(key, view));
  }
  VESK_TRY_VOID(copy_file_if_regular(legacy / "description", view / "description"));
  VESK_TRY_VOID(copy_file_if_regular(legacy / "shallow", view / "shallow"));
  VESK_TRY_VOID(copy_directory_contents(legacy / "hooks", view / "hooks"));
  return {};
}

Result<void> verify_view(const fs::path& repo, const RefMap& refs, std::string_view head) {
  VESK_TRY(auto actual, snapshot_refs(repo));
  if (actual != refs) return platform::fail("migrated refs differ in " + repo.string(), platform::ErrorKind::Conflict);
  auto bytes = read_file_bytes(repo / "HEAD");
  if (!bytes || *bytes != head) return platform::fail("migrated HEAD differs in " + repo.string(), platform::ErrorKind::Conflict);
  for (const auto& [name, snap] : refs) {
    if (snap.symbolic_target) continue;
    VESK_TRY(bool present, oid_is_available(repo, snap.oid));
    if (!present)
      VESK_LOG_WARN(kLogTarget, "Verified a preserved ref whose target object is missing",
                    platform::log::field("repository", repo.string()), platform::log::field("reference", name),
                    platform::log::field("oid", snap.oid));
  }
  return {};
}

Result<RetirementUnit> install_view(const storage::LocalGitStorage& storage, const Candidate& c,
                                    const JournalObserver& observer) {
  const auto& root = storage.root();
  const auto served = root / c.relative_path;
  auto advance = [&](ViewJournal& j, JournalState s) -> Result<void> {
    j.state = s;
    VESK_TRY_VOID(write_journal(c.journal_path, j));
    if (observer) observer(j);
    return {};
  };

  VESK_TRY(auto refs, snapshot_refs(c.source_path));
  auto head = read_file_bytes(c.source_path / "HEAD");
  if (!head) return platform::fail(std::move(head).error().context("read HEAD from " + (c.source_path / "HEAD").string()));

  ViewJournal journal;
  journal.relative_path = pp::lossy_utf8(c.relative_path.string());
  journal.object_format = std::string(c.family_key.format().text());
  journal.identifier = c.family_key.identifier();
  journal.refs = refs;
  journal.head = *head;
  journal.shallow = is_regular(c.source_path / "shallow");
  VESK_TRY_VOID(advance(journal, JournalState::Prepared));

  auto staging = view_staging_path(root, c.relative_path);
  VESK_TRY_VOID(remove_migration_staging(staging, migration_root(root) / "view-staging"));
  VESK_TRY_VOID(storage.create_thin_view(c.family_key, staging));
  VESK_TRY_VOID(preserve_view_configuration(storage, c.family_key, c.source_path, staging));
  VESK_TRY_VOID(install_refs(staging, refs));
  VESK_TRY_VOID(write_atomic(staging / "HEAD", *head));
  VESK_TRY_VOID(verify_view(staging, refs, *head));

  std::error_code ec;
  if (!exists_entry(c.backup_path)) {
    if (c.source_path.lexically_normal() != served.lexically_normal() || !is_dir(c.source_path))
      return platform::fail("migration source/view mismatch for " + c.relative_path.string());
    if (!c.backup_path.has_parent_path() || c.backup_path.parent_path().empty())
      return platform::fail("backup has no parent");
    if (!served.has_parent_path() || served.parent_path().empty()) return platform::fail("view has no parent");
    fs::create_directories(c.backup_path.parent_path(), ec);
    if (ec) return io_error(ec, "create backup directory " + c.backup_path.parent_path().string());
    fs::rename(c.source_path, c.backup_path, ec);
    if (ec) return io_error(ec, "move legacy repository " + c.source_path.string() + " to " + c.backup_path.string());
    VESK_TRY_VOID(fsync_directory(served.parent_path()));
    VESK_TRY_VOID(fsync_directory(c.backup_path.parent_path()));
  }
  VESK_TRY_VOID(advance(journal, JournalState::BackedUp));

  fs::create_directories(served.parent_path(), ec);
  if (ec) return io_error(ec, "create view directory " + served.parent_path().string());
  fs::rename(staging, served, ec);
  if (ec) return io_error(ec, "install migrated view at " + served.string());
  VESK_TRY_VOID(fsync_directory(served.parent_path()));
  VESK_TRY_VOID(advance(journal, JournalState::ViewInstalled));

  VESK_TRY_VOID(verify_view(served, refs, *head));
  VESK_TRY_VOID(advance(journal, JournalState::Complete));
  return RetirementUnit{c.journal_path, journal, served, c.backup_path};
}

}  // namespace vesk::git::migration
