#pragma once
// The offline clean-up tool behind `cleanup-empty-repos`: announcements whose
// repository is missing or has no refs (with their state events), and
// repository directories that no announcement of their owner describes.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvex/corvex.hpp"
#include "platform/base/error.hpp"
#include "platform/nostr/event.hpp"
#include "src/cli/arg_spec.hpp"

namespace vesk::cleanup_empty_repos {

struct CleanupArgs {
  std::string relay_data_path;
  std::string git_data_path;
  bool execute = false;
  bool purge_orphans = false;

  static std::vector<cli::ArgSpec> arg_specs();
  // The one argument group the four arguments form.
  static cli::ArgGroupSpec arg_group();
  static CleanupArgs from_values(const cli::Values& values);
};

struct EmptyRepo {
  platform::nostr::Event announcement;
  std::string npub;
  std::string identifier;
  std::filesystem::path repo_path;
  std::vector<platform::nostr::Event> state_events;
  bool exists_on_disk = false;
};

struct OrphanRepo {
  std::filesystem::path repo_path;
  std::string npub;
  std::string identifier;
  bool has_git_data = false;
};

struct RepoCheck {
  bool exists = false;
  bool empty = true;
};

// exists is false when the path's metadata cannot be read. Otherwise the
// refs are listed with git; a listing that fails (no repository, a damaged
// or unreadable one, git not startable) is the error, never "empty".
// Blocking.
std::expected<RepoCheck, std::string> check_repo_empty(const std::filesystem::path& path);

// A repository folder kept because a server holds its announcement until
// the first push.
struct KeptRepo {
  std::filesystem::path repo_path;
  std::string npub;
  std::string identifier;
};

// (owner npub, identifier) of every announcement held until its first push,
// as the server's last save of its purgatory in the git data directory
// recorded them; none without that file. An unreadable file is the error:
// its folders would look like orphans. Blocking.
using HeldAnnouncements = std::set<std::pair<std::string, std::string>>;
platform::Result<HeldAnnouncements> read_held_announcements(const std::filesystem::path& git_data_path);

struct OrphanScan {
  std::vector<OrphanRepo> orphans;
  std::vector<KeptRepo> kept;
};

// The repository directories <git data>/<owner>/<name>.git outside the
// contributor tree that no announcement of that owner describes, stored or
// held (those held are listed as kept). Repositories whose refs cannot be
// listed are reported on standard error and left out.
boost::asio::awaitable<platform::Result<OrphanScan>> find_orphan_repos(const std::filesystem::path& git_data_path,
                                                                       corvex::Corvex& db,
                                                                       const HeldAnnouncements& held);

// Prints its report to standard output (warnings and per-item errors to
// standard error).
boost::asio::awaitable<platform::Result<void>> run(CleanupArgs args);

}  // namespace vesk::cleanup_empty_repos
