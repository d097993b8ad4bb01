#include "src/cleanup_empty_repos.hpp"

#include "src/cli/values.hpp"

namespace vesk::cleanup_empty_repos {

std::vector<cli::ArgSpec> CleanupArgs::arg_specs() {
  using cli::ArgForm;
  return {
      {"relay_data_path", "--relay-data-path", "VESK_RELAY_DATA_PATH", "RELAY_DATA_PATH", ArgForm::Value,
       cli::ValueType::Text, "./data/relay", "Path to the LMDB relay data directory (contains the nostr event database)",
       {}, {}},
      {"git_data_path", "--git-data-path", "VESK_GIT_DATA_PATH", "GIT_DATA_PATH", ArgForm::Value, cli::ValueType::Text,
       "./data/git", "Path to the git data directory (contains bare repositories)", {}, {}},
      {"execute", "--execute", "", "", ArgForm::Switch, cli::ValueType::Bool, "false",
       "Actually delete empty repositories and remove their events from the database",
       "Actually delete empty repositories and remove their events from the database.\n\nWithout this flag the "
       "command runs in dry-run mode and only reports what it would do. Stop the relay service before running "
       "with --execute.",
       {}},
      {"purge_orphans", "--purge-orphans", "", "", ArgForm::Switch, cli::ValueType::Bool, "false",
       "Also purge non-empty orphan git repos (repos on disk with no matching 30617 event)",
       "Also purge non-empty orphan git repos (repos on disk with no matching 30617 event).\n\nWithout --execute "
       "orphans are only reported. Stop the relay service before running with --execute.",
       {}},
  };
}

CleanupArgs CleanupArgs::from_values(const cli::Values& values) {
  return CleanupArgs{cli::text_value(values, "relay_data_path"), cli::text_value(values, "git_data_path"),
                     cli::switch_value(values, "execute"), cli::switch_value(values, "purge_orphans")};
}

boost::asio::awaitable<platform::Result<void>> run(CleanupArgs) {
  co_return platform::fail("cleanup-empty-repos is not available in this build", platform::ErrorKind::Unsupported);
}

}  // namespace vesk::cleanup_empty_repos
