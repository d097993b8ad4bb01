#include "src/app/commands/holding_eject.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "platform/nostr/nip19.hpp"
#include "src/cli/values.hpp"
#include "src/nostr/lifecycle/holding.hpp"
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
