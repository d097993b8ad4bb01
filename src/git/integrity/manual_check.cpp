#include "src/git/integrity/manual_check.hpp"

#include "src/cli/values.hpp"

namespace vesk::git::integrity {

std::vector<cli::ArgSpec> IntegrityCheckArgs::arg_specs() {
  using cli::ArgForm;
  using cli::ValueType;
  return {
      {"identifier", "--identifier", "", "IDENTIFIER", ArgForm::RequiredValue, ValueType::Text, std::nullopt,
       "Repository identifier (`d` tag value). All object formats and views for this identifier are checked "
       "together",
       {}, {}, true},
      {"repair", "--repair", "", "", ArgForm::Switch, ValueType::Bool, "false",
       "Apply safe storage and ref repairs. Without this flag the request only reports differences from "
       "structural and authoritative event state",
       {}, {}},
      {"git_data_path", "--git-data-path", "VESK_GIT_DATA_PATH", "GIT_DATA_PATH", ArgForm::Value, ValueType::Text,
       "./data/git", "Git data path containing the `.quorl` family storage directory", {}, {}},
  };
}

IntegrityCheckArgs IntegrityCheckArgs::from_values(const cli::Values& values) {
  return IntegrityCheckArgs{cli::text_value(values, "identifier"), cli::switch_value(values, "repair"),
                            cli::text_value(values, "git_data_path")};
}

platform::Result<std::string> enqueue_manual_check(const IntegrityCheckArgs&) {
  return platform::fail("integrity-check is not available in this build", platform::ErrorKind::Unsupported);
}

}  // namespace vesk::git::integrity
