#include "src/holding_eject.hpp"

#include "src/cli/values.hpp"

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

boost::asio::awaitable<platform::Result<void>> run(HoldingEjectArgs) {
  co_return platform::fail("holding-eject is not available in this build", platform::ErrorKind::Unsupported);
}

}  // namespace vesk::holding_eject
