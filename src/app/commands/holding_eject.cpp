#include "src/app/commands/holding_eject.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <variant>

#include "platform/async/runtime.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/cli/values.hpp"
#include "src/git/data_directory_lock.hpp"
#include "src/git/data_pair.hpp"
#include "src/nostr/lifecycle/holding.hpp"
#include "src/nostr/lifecycle/lifecycle_database.hpp"
#include "src/nostr/lifecycle/repository_lifecycle_locks.hpp"

namespace vesk::holding_eject {

std::vector<cli::ArgSpec> HoldingEjectArgs::arg_specs() {
  using cli::ArgForm;
  using cli::ValueType;
  return {
      {"owner", "--owner", "", "OWNER", ArgForm::RequiredValue, ValueType::Text, std::nullopt,
       "Owner pubkey (npub or hex) for the repository scope to eject", {}, {}},
      {"identifier", "--identifier", "", "IDENTIFIER", ArgForm::RequiredValue, ValueType::Text, std::nullopt,
       "Repository identifier (`d` tag value)", {}, {}},
      {"relay_data_path", "--relay-data-path", "VESK_RELAY_DATA_PATH", "RELAY_DATA_PATH", ArgForm::Value,
       ValueType::Text, "./data/relay", "Relay data path containing the holding LMDB directory", {}, {}},
      {"git_data_path", "--git-data-path", "VESK_GIT_DATA_PATH", "GIT_DATA_PATH", ArgForm::Value, ValueType::Text,
       "./data/git", "Git data path containing the `.archive` subtree", {}, {}},
  };
}

HoldingEjectArgs HoldingEjectArgs::from_values(const cli::Values& values) {
  return HoldingEjectArgs{cli::text_value(values, "owner"), cli::text_value(values, "identifier"),
                          cli::text_value(values, "relay_data_path"), cli::text_value(values, "git_data_path")};
}

namespace {

namespace fs = std::filesystem;

// Only one pair a server made: a mistyped path is an error, and nothing is
// created there (opening a store creates one, the repository locks their
// directory); on another server's git data directory the held records would
// go and the archives they name would stay.
platform::Result<void> check_data_paths(const fs::path& relay_data_path, const fs::path& git_root) {
  VESK_TRY_VOID(git::check_data_layout(relay_data_path, git_root));
  VESK_TRY_VOID(git::require_server_git_data(git_root));
  const auto holding = relay_data_path / "holding";
  if (auto missing = nostr::lifecycle::missing_lmdb_store(holding))
    return platform::fail(platform::Error(*missing, platform::ErrorKind::NotFound)
                              .context("Failed to open holding LMDB at " + holding.string()));
  return git::check_data_pair(relay_data_path, git_root, git::DataUse::Command);
}

// The run holds the locks of both data directories while no other process
// has either. Beside the one server that has both it takes none: the
// repository's lock keeps that server's own work on the repository out. A
// process on only one of them uses it with another directory, whose
// repository locks and archives this run would not see: refused.
platform::Result<std::vector<git::DataDirectoryLock>> guard_data(const fs::path& relay_data_path,
                                                                 const fs::path& git_root) {
  VESK_TRY_VOID(check_data_paths(relay_data_path, git_root));
  std::vector<git::DataDirectory> dirs{git::git_data_directory(git_root)};
  if (!git::same_directory(relay_data_path, git_root)) dirs.push_back(git::relay_data_directory(relay_data_path));
  std::vector<git::DataDirectoryLock> locks;
  std::vector<std::pair<git::DataHolder, fs::path>> busy;
  for (const auto& dir : dirs) {
    // A look first: the server beside which this runs holds its locks for
    // good, and a taker would wait out its patience for nothing.
    if (auto holder = git::data_directory_holder(dir)) {
      busy.emplace_back(std::move(*holder), dir.path);
      continue;
    }
    VESK_TRY(auto taken, git::try_lock_data_directory(dir, "holding-eject"));
    if (auto* lock = std::get_if<git::DataDirectoryLock>(&taken)) locks.push_back(std::move(*lock));
    else busy.emplace_back(std::get<git::DataHolder>(taken), dir.path);
  }
  if (busy.empty()) return locks;
  const git::DataHolder holder = busy.front().first;
  auto same_server = [&holder](const auto& b) { return b.first.is_server() && b.first.pid == holder.pid; };
  if (busy.size() == dirs.size() && std::all_of(busy.begin(), busy.end(), same_server))
    return std::vector<git::DataDirectoryLock>{};
  return platform::fail(git::data_directory_busy(
      holder, busy.front().second,
      holder.is_server() ? "holding-eject runs beside a server only on both of that server's data directories "
                           "(check --relay-data-path and --git-data-path)"
                         : "try again once it has ended"));
}

}  // namespace

boost::asio::awaitable<platform::Result<void>> run(HoldingEjectArgs args) {
  namespace lc = nostr::lifecycle;
  auto owner = platform::nostr::parse_public_key(args.owner);
  if (!owner)
    co_return platform::fail(fmt::format("invalid --owner pubkey '{}': {}", args.owner, owner.error().display()),
                             platform::ErrorKind::InvalidInput);
  const std::string owner_hex = owner->hex();
  // Each argument named first: this compiler may destroy temporaries built
  // inside a co_await expression twice.
  std::filesystem::path relay_data(args.relay_data_path), git_data(args.git_data_path);
  auto guard = [relay_data, git_data] { return guard_data(relay_data, git_data); };
  VESK_CO_TRY(auto data_locks, co_await platform::async::run_blocking(std::move(guard)));
  auto store = co_await lc::HoldingStore::open_lmdb(std::move(relay_data), std::move(git_data));
  if (!store) co_return platform::fail(std::move(store).error());
  // The same lock files as a running server's, so the two exclude each other.
  auto locks = lc::RepositoryLifecycleLocks::for_git_data_path(args.git_data_path);
  std::string owner_arg = owner_hex, identifier_arg = args.identifier;
  auto ejected =
      co_await store->manual_eject_repository_inner(std::move(owner_arg), std::move(identifier_arg), locks.get());
  if (!ejected) co_return platform::fail(std::move(ejected).error());
  std::fputs(fmt::format("Holding ejection complete: owner={} identifier={} metadata_deleted={} payload_deleted={} "
                         "archive_files_deleted={}\n",
                         owner_hex, args.identifier, ejected->metadata_deleted, ejected->payload_deleted,
                         ejected->archive_files_deleted)
                 .c_str(),
             stdout);
  std::fflush(stdout);
  co_return platform::Result<void>{};
}

}  // namespace vesk::holding_eject
