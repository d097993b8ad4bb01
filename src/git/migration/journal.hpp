#pragma once
// Per-view journals of the legacy storage migration, and the crash-safe file
// write the migration uses for every state file it leaves under .quorl.
// A journal records, before anything moves, what the legacy view served and
// how far its conversion got; the next start reads it back to finish, redo or
// retire the view. Blocking: start-up only.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "src/git/storage/family_key.hpp"

namespace vesk::git::migration {

// Progress of one view, in order.
enum class JournalState { Prepared, BackedUp, ViewInstalled, Complete, Retired };

std::string_view journal_state_text(JournalState state);
std::optional<JournalState> parse_journal_state(std::string_view text);

struct RefSnapshot {
  std::string oid;
  std::optional<std::string> symbolic_target;
  friend bool operator==(const RefSnapshot&, const RefSnapshot&) = default;
};

// Ref name to snapshot; std::map keeps ascending ref-name order.
using RefMap = std::map<std::string, RefSnapshot>;

struct ViewJournal {
  std::uint32_t version = 1;
  std::string relative_path;
  std::string object_format;  // "sha1" or "sha256"
  std::string identifier;
  RefMap refs;
  std::string head;  // the raw bytes of the legacy HEAD file
  JournalState state = JournalState::Prepared;
  bool shallow = false;
  friend bool operator==(const ViewJournal&, const ViewJournal&) = default;
};

// A migrated view whose backup still exists, handed to backup retirement.
struct RetirementUnit {
  std::filesystem::path journal_path;
  ViewJournal journal;
  std::filesystem::path view_path;
  std::filesystem::path backup_path;
};

// Counters of one migration run.
struct MigrationCounters {
  std::uint64_t migrated_views = 0;
  std::uint64_t recovered_views = 0;
  std::uint64_t families_built = 0;
  std::uint64_t retired_backups = 0;
  std::uint64_t retained_backups = 0;
};

// <root>/.quorl/migration and <root>/.quorl/migration/backups.
std::filesystem::path migration_root(const std::filesystem::path& root);
std::filesystem::path backup_root(const std::filesystem::path& root);
std::filesystem::path journal_dir(const std::filesystem::path& root);

// Lower-case hex SHA-256 of the relative path's text.
std::string journal_name(const std::filesystem::path& relative_path);
std::filesystem::path journal_path_for(const std::filesystem::path& root, const std::filesystem::path& relative_path);

// Writes ".<name>.pending-<pid>" beside the target, fsyncs it, renames it over
// the target and fsyncs the directory. Creates the parent directories.
platform::Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);
// The process id in the name of write_atomic's temporary file; nothing for
// any other name.
std::optional<long> pending_writer_pid(std::string_view file_name);
platform::Result<void> fsync_directory(const std::filesystem::path& dir);

std::string serialize_journal(const ViewJournal& journal);
// Exactly the keys and state words a journal has; anything else fails.
platform::Result<ViewJournal> parse_journal(std::string_view text);

platform::Result<void> write_journal(const std::filesystem::path& path, const ViewJournal& journal);
// An absent file counts as removed; the directory is fsynced afterwards.
platform::Result<void> remove_journal(const std::filesystem::path& path);

using LoadedJournal = std::pair<std::filesystem::path, ViewJournal>;
// Every "*.json" journal under <root>/.quorl/migration/journal, sorted by path.
platform::Result<std::vector<LoadedJournal>> load_journals(const std::filesystem::path& root);

// Bytes of a whole file.
platform::Result<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace vesk::git::migration
