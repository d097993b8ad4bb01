// Recovery of a deleted repository: when a repository becomes eligible
// again within the holding retention, its git data comes back from its
// archive and its held events from the holding store, and what was consumed
// leaves the holding store. Everything runs under the scope's write lock;
// the family lease is only ever taken inside it.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/process/run.hpp"
#include "src/git/commands.hpp"
#include "src/git/git_command.hpp"
#include "src/git/ids.hpp"
#include "src/git/migration/import_archive.hpp"
#include "src/git/storage/git_leftovers.hpp"
#include "src/git/storage/run_git.hpp"
#include "src/git/storage/write_lease.hpp"
#include "src/metrics/lifecycle.hpp"
#include "src/nostr/lifecycle/deletion/deletion_service.hpp"
#include "src/nostr/lifecycle/deletion/recovery_archive.hpp"
#include "src/nostr/lifecycle/deletion/retention.hpp"
#include "src/nostr/lifecycle/file_removal.hpp"
#include "src/util/repository_identifier.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pn = platform::nostr;
namespace storage = git::storage;
using platform::log::field;

namespace {

// Shared by this file's log calls, so that the messages of one recovery can be filtered together.
constexpr std::string_view kTarget = "vesk_quorl::nostr::lifecycle::deletion::recovery";

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// Unpacked and ready for the family: the staging directory (removed when
// this goes), the staged repository in it and its object format.
struct Staged {
  // Removing this directory also removes whatever is still at `repository`, which is only a path
  // below it and owns nothing.
  StagingDirectory staging;
  fs::path repository;
  // unpack_into_staging returns a Staged only after detection has set this, which is why its
  // caller dereferences it without a check.
  std::optional<storage::ObjectFormat> format;
};

// Blocking, so the coroutine hands it to run_blocking. It only writes below a staging directory of
// its own and never touches the target repository, so it needs no family lease.
platform::Result<Staged> unpack_into_staging(const fs::path& owner_dir, const std::string& identifier,
                                             const fs::path& archive) {
  std::error_code ec;
  // An owner directory that already exists is no error here: create_directories then returns false
  // with `ec` clear, which is why only `ec` is tested.
  fs::create_directories(owner_dir, ec);
  if (ec) return platform::fail(fmt::format("failed to create owner directory {}: {}", owner_dir.string(), ec.message()));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Staging is a sibling of the final repository, so install_staged can put the result into place
  // with a plain rename instead of a copy. Identifier `demo` at second 1700000000 gives
  // `.restore-demo-1700000000`.
  const fs::path dir = owner_dir / fmt::format(".restore-{}-{}", identifier, now);
  // A leftover of an interrupted attempt in the same second.
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec)
    return platform::fail(
        fmt::format("failed to create restore staging directory {}: {}", dir.string(), ec.message()));
  Staged staged;
  // From here on an early return removes the directory through the guard's destructor, so the
  // checks below need no cleanup of their own.
  staged.staging = StagingDirectory(dir);
  staged.repository = dir / (identifier + ".git");

  // The archive is opened before unpacking so that its absence reads as such.
  if (::access(archive.c_str(), R_OK) != 0)
    return platform::fail(fmt::format("failed to open archive {}: {}", archive.string(),
                                      std::error_code(errno, std::generic_category()).message()));
  if (auto unpacked = extract_repository_archive(archive, dir, identifier + ".git"); !unpacked)
    return platform::fail(fmt::format("failed to extract archive {} into {}: {}", archive.string(), dir.string(),
                                      unpacked.error().display()));
  // Extraction also succeeds when no entry matched the wanted top directory, so an archive of some
  // other repository is caught here. symlink_status does not follow links, so only a real
  // directory counts.
  if (!fs::is_directory(fs::symlink_status(staged.repository, ec)))
    return platform::fail(fmt::format("archive {} did not contain {}.git", archive.string(), identifier));
  // Read from the unpacked repository rather than assumed, because the family key is made from the
  // format together with the identifier.
  VESK_TRY(auto format, storage::ObjectFormat::detect(staged.repository));
  staged.format = format;
  return staged;
}

// With the family lease held: the objects into the family, then the
// repository into place (or only its pull-request refs into a live view).
platform::Result<bool> install_staged(const storage::LocalGitStorage& git_storage, const storage::FamilyKey& key,
                                      const fs::path& staged, const fs::path& target) {
  // Objects go first: the refs written afterwards and the thin view both rely on finding them in
  // the family. A failure here leaves the target as it was.
  VESK_TRY_VOID(git::migration::import_archived_repository(git_storage, key, staged));
  std::error_code ec;
  if (fs::is_directory(target, ec)) {
    // Checked before any ref is written, so a directory that is not a view of this family is
    // refused unchanged.
    if (!git_storage.is_thin_view(key, target))
      return platform::fail(fmt::format(
          "active repository {} is not an identifier-family view; restart to migrate it before recovery",
          target.string()));
    // The live repository keeps its own branches and tags; only refs/nostr/ is taken from the
    // archive. The result is then whether a ref was written, so false here is not an error.
    return DeletionService::restore_archived_nostr_refs(staged, target);
  }
  // The import above has already put the objects into the family, so the staged copy is dropped.
  // An empty `objects` directory must take its place, as git does not recognise a repository
  // without one.
  const fs::path objects = staged / "objects";
  fs::remove_all(objects, ec);
  if (ec)
    return platform::fail(
        fmt::format("failed to remove imported object database from {}: {}", staged.string(), ec.message()));
  fs::create_directory(objects, ec);
  if (ec)
    return platform::fail(fmt::format("failed to create thin object directory in {}: {}", staged.string(), ec.message()));
  // Configured while still in staging, so that the repository never shows up at the target half
  // set up.
  VESK_TRY_VOID(git_storage.configure_thin_view(key, staged));
  // The last step, and the only one that touches the target path in this case. If it fails, the
  // repository is still in staging and goes with that directory.
  fs::rename(staged, target, ec);
  if (ec)
    return platform::fail(fmt::format("failed to move restored repository {} -> {}: {}", staged.string(),
                                      target.string(), ec.message()));
  return true;
}

}  // namespace

// On disk an owner is named by npub, while the recovery scope and the log fields use the hex form
// of the same key; the two are not interchangeable.
std::string DeletionService::owner_directory_component(const pn::PublicKey& owner) { return pn::encode_npub(owner); }

std::optional<fs::path> DeletionService::repo_path_for_owner_and_identifier(std::string_view owner_component,
                                                                            std::string_view identifier) const {
  return policy_.repo_path_for_owner_and_identifier(owner_component, identifier);
}

// Copies the refs below refs/nostr/ from `source` to `target` and tells whether at least one was
// written; a source without such refs gives false, not an error. It stops at the first failure,
// and refs written before that stay.
platform::Result<bool> DeletionService::restore_archived_nostr_refs(const fs::path& source, const fs::path& target) {
  const std::string source_text = source.string();
  if (platform::process::lossy_utf8(source_text) != source_text)
    return platform::fail("invalid source repo path " + source_text);
  platform::process::Command list = vesk::git::git_command(
      {"--git-dir", source_text, "for-each-ref", "--format=%(objectname) %(refname)", "refs/nostr/"});
  auto listed = platform::process::run_capture(list);
  if (!listed) return platform::fail("failed to list archived refs/nostr: " + listed.error().display());
  if (!listed->status.success())
    return platform::fail(fmt::format("failed listing archived refs/nostr from {}: {}", source_text,
                                      platform::process::lossy_utf8(listed->stderr_data)));
  bool wrote = false;
  std::string_view rest = listed->stdout_data;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a newline: `end` is then npos, the substr above has taken all that
    // was left, and an empty `rest` ends the loop.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const std::string trimmed = storage::trimmed(line);
    auto space = trimmed.find(' ');
    // An object id contains no space, so the first one separates id and ref. A blank line has none
    // and is passed over.
    if (space == std::string::npos) continue;
    const std::string oid = trimmed.substr(0, space);
    const std::string ref = trimmed.substr(space + 1);
    // Only what could be a pull-request ref reaches git.
    if (!git::is_object_id(oid) || !git::is_full_ref_name(ref) || !ref.starts_with("refs/nostr/")) continue;
    // install_staged has imported the archive's objects by now, so the fetch is only for an id the
    // target still cannot find.
    if (!git::oid_exists(target, oid)) {
      platform::process::Command fetch =
          vesk::git::git_command({"fetch", "--no-tags", "--end-of-options", source_text, oid});
      fetch.dir(target);
      storage::LocalGitStorage::write_to_family_of(target, fetch);
      auto fetched = storage::run_writing_objects(fetch);
      if (!fetched) return platform::fail(fmt::format("failed to fetch archived OID {}: {}", oid, fetched.error().display()));
      if (!fetched->status.success())
        return platform::fail(fmt::format("failed fetching archived OID {} into {}: {}", oid, target.string(),
                                          platform::process::lossy_utf8(fetched->stderr_data)));
    }
    // Comes after the existence check and the fetch, so that the ref is not pointed at an object
    // the target lacks.
    if (auto updated = git::update_ref(target, ref, oid); !updated)
      return platform::fail(
          fmt::format("failed to restore archived ref {} -> {} into {}: {}", ref, oid, target.string(), updated.error()));
    wrote = true;
  }
  return wrote;
}

// Unpacks without the lease, installs under it, then cleans up. The parameters are taken by value
// because they must live in the coroutine frame across the suspensions.
asio::awaitable<platform::Result<bool>> DeletionService::restore_git_archive_to_repo(std::string owner_component,
                                                                                     std::string identifier,
                                                                                     fs::path archive) {
  // No path is built from an identifier that could name another place.
  if (!git::validate_repository_identifier(identifier))
    co_return platform::fail("invalid repository identifier " + storage::debug_quoted(identifier),
                             platform::ErrorKind::InvalidInput);
  const fs::path root = context_.git_root();
  auto target = repo_path_for_owner_and_identifier(owner_component, identifier);
  if (!target || !target->has_parent_path())
    co_return platform::fail("invalid repository path " + (root / owner_component / (identifier + ".git")).string());

  // The closure carries its own copies, so the blocking work does not refer to the coroutine's
  // locals.
  auto unpack = [owner_dir = target->parent_path(), identifier, archive] {
    return unpack_into_staging(owner_dir, identifier, archive);
  };
  auto staged = co_await platform::async::run_blocking(std::move(unpack));
  if (!staged) co_return std::unexpected(std::move(staged).error());
  // From here the staging directory goes on every path: explicitly below,
  // or with the guard should the coroutine be destroyed early.
  StagingDirectory staging = std::move(staged->staging);
  const fs::path repository = staged->repository;

  // Failures from here on are stored instead of returned, so that each of them still reaches the
  // cleanup at the end.
  platform::Result<bool> result = false;
  auto key = storage::FamilyKey::make(*staged->format, identifier);
  if (!key) {
    result = std::unexpected(std::move(key).error());
  } else {
    storage::LocalGitStorage git_storage(root);
    // `lease` lives to the end of this block and so spans the awaited install; the staging
    // directory is removed only after it has gone out of scope.
    auto lease = co_await git_storage.write_lease(*key);
    if (!lease) {
      result = std::unexpected(std::move(lease).error());
    } else {
      auto install = [git_storage, key = *key, repository, target = *target] {
        return install_staged(git_storage, key, repository, target);
      };
      result = co_await platform::async::run_blocking(std::move(install));
    }
  }
  // Deleting a tree blocks, so it is done explicitly here and not left to the destructor. Moving
  // the guard into the closure empties the local one, which then has nothing left to remove.
  auto cleanup = [staging = std::move(staging)]() mutable { staging.remove(); };
  co_await platform::async::run_blocking(std::move(cleanup));
  co_return result;
}

// Returns false when there is nothing to recover, when restoring the archive fails, or when
// nothing found was usable; a partial recovery returns true. Git data comes before events, because
// a pull-request ref is only restored in a repository that already holds its commit.
asio::awaitable<bool> DeletionService::recover_deleted_repository_for_scope(pn::PublicKey owner, std::string identifier) {
  if (!context_.holding) co_return false;  // nothing can have been held
  const std::string owner_hex = owner.hex();
  // Declared outside the `if` so that the guard lasts until the coroutine ends, covering the
  // restore as well as the removal from the holding store.
  std::optional<LifecycleWriteGuard> lock;
  if (context_.repository_lifecycle) {
    RecoveryScope scope{owner_hex, identifier};
    auto taken = co_await context_.repository_lifecycle->write_repository(std::move(scope));
    lock.emplace(std::move(taken));
  }

  // Taken after the lock was obtained, so time spent waiting for it counts against the retention.
  const std::uint64_t now = unix_now();
  const auto retention = std::chrono::seconds(static_cast<std::int64_t>(context_.config.holding_retention_secs));
  RecoveryScope wanted{owner_hex, identifier};
  auto records = co_await context_.holding->eligible_recovery_records(std::move(wanted), retention, now);
  // Without records no attempt is counted. Once one is counted, the returns below record it as
  // failed, partial or successful.
  if (records.empty()) co_return false;
  metrics::record_recovery_attempt();

  std::vector<std::string> archive_paths;
  for (const auto& record : records)
    if (record.archive_path) archive_paths.push_back(*record.archive_path);
  // Several records may name the same archive. `r-100.tar.gz`, `r-200.tar.gz`, `r-200.tar.gz`
  // become two paths with `r-200.tar.gz` in front, so the warning below is about distinct
  // archives.
  archive_paths = order_archives_newest_first(std::move(archive_paths));
  std::optional<std::string> selected;
  if (!archive_paths.empty()) selected = archive_paths.front();
  if (archive_paths.size() > 1)
    VESK_LOG_WARN(kTarget, "Recovery found multiple archive paths; selecting newest path", field("owner", owner_hex),
                  field("identifier", identifier), field("selected_archive", *selected),
                  field("archives", join(archive_paths)));

  const std::string owner_component = owner_directory_component(owner);
  // Stays true when no record names an archive, since no git data is expected then. It turns false
  // when a named archive has an unusable path or is missing.
  bool git_ready = true;
  bool archive_restored = false;
  std::optional<fs::path> archive;
  if (selected) {
    archive = context_.holding->archive_absolute_path(*selected);
    if (!archive || !git::validate_repository_identifier(identifier)) {
      // Cleared so that the removal at the end has no path to act on.
      archive.reset();
      VESK_LOG_WARN(kTarget, "Recovery archive path is invalid; continuing with events-only recovery",
                    field("owner", owner_hex), field("identifier", identifier), field("archive_rel", *selected));
      git_ready = false;
    } else {
      // A file system error counts as missing. A file that exists but cannot be read passes here
      // and fails in unpack_into_staging, which aborts the recovery instead of going on with
      // events only.
      auto readable = [path = *archive] {
        std::error_code ec;
        (void)fs::status(path, ec);
        return !ec && fs::exists(path, ec) && !ec;
      };
      const bool present = co_await platform::async::run_blocking(std::move(readable));
      if (!present) {
        VESK_LOG_WARN(kTarget, "Recovery archive file missing; continuing with events-only recovery",
                      field("owner", owner_hex), field("identifier", identifier), field("archive", archive->string()));
        git_ready = false;
      } else {
        std::string restore_owner = owner_component;
        std::string restore_identifier = identifier;
        fs::path restore_archive = *archive;
        auto restored = co_await restore_git_archive_to_repo(std::move(restore_owner), std::move(restore_identifier),
                                                             std::move(restore_archive));
        // Unlike a missing archive, a failed restore ends the recovery before any event or record
        // is touched, so both stay in holding for another attempt.
        if (!restored) {
          VESK_LOG_ERROR(kTarget, "Recovery failed restoring git archive; aborting recovery",
                         field("error", restored.error().display()), field("owner", owner_hex),
                         field("identifier", identifier), field("archive", archive->string()));
          metrics::record_recovery_failed();
          co_return false;
        }
        archive_restored = *restored;
      }
    }
  }

  // Puts each record into exactly one of two lists: `to_clean_up` for those done with, `to_keep`
  // for those whose event or ref could not be brought back.
  auto split = co_await restore_events_from_holding(records);
  // With a usable archive or none named, an empty `to_clean_up` is not a failure: the records are
  // then all in `to_keep`, and the recovery ends as partial.
  if (split.to_clean_up.empty() && !git_ready) {
    VESK_LOG_WARN(kTarget, "Recovery found only non-restorable state", field("owner", owner_hex),
                  field("identifier", identifier));
    metrics::record_recovery_failed();
    co_return false;
  }

  std::size_t cleaned = 0;
  for (const auto& record : split.to_clean_up) {
    RecoveryMetadataRecord copy = record;
    auto deleted = co_await context_.holding->delete_recovery_record(std::move(copy));
    if (!deleted) {
      // Only logged, as the event has been dealt with already. With three records and one failed
      // deletion `cleaned` ends at 2, not 3, which also keeps the archive.
      VESK_LOG_ERROR(kTarget, "Recovery failed to clean up holding record", field("error", deleted.error().display()),
                     field("metadata_event_id", record.metadata_event_id.hex()));
      continue;
    }
    if (deleted->metadata_deleted) ++cleaned;
  }

  // The archive goes only once nothing of the scope still needs it.
  if (split.to_keep.empty() && cleaned == split.to_clean_up.size() && archive) {
    auto remove = [path = *archive] { return remove_file(path); };
    auto removed = co_await platform::async::run_blocking(std::move(remove));
    const auto removal = removed.outcome;
    const auto& error = removed.error;
    // `archive` is still set when the file was found missing earlier, so there may be nothing to
    // remove. An outcome other than Removed or Failed is not logged.
    if (removal == Removal::Removed)
      VESK_LOG_INFO(kTarget, "Recovery removed consumed git archive", field("owner", owner_hex),
                    field("identifier", identifier), field("archive", archive->string()));
    else if (removal == Removal::Failed)
      VESK_LOG_WARN(kTarget, "Recovery failed to delete consumed archive file", field("error", error),
                    field("owner", owner_hex), field("identifier", identifier), field("archive", archive->string()));
  }

  VESK_LOG_INFO(kTarget, "Recovery workflow completed", field("owner", owner_hex), field("identifier", identifier),
                field("records_considered", records.size()), field("records_cleaned", cleaned),
                field("records_blocked", split.to_keep.size()), field("archive_tracked", selected.has_value()),
                field("archive_restored", archive_restored), field("git_ready", git_ready));
  if (!split.to_keep.empty() || !git_ready) metrics::record_recovery_partial();
  else metrics::record_recovery_success();
  co_return true;
}

}  // namespace vesk::nostr::lifecycle::deletion
