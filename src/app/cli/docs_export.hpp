#pragma once
// `__docs-export`: the documentation metadata of commands and options as JSON
// on standard output, built from the command tree (cli::Cli::command). Only
// declared metadata is written: defaults from the option tables, never a
// value taken from the environment, `.env` or a key source.
#include <boost/json/object.hpp>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "src/cli/arg_spec.hpp"

namespace vesk::docs_export {

// One environment variable and everything that reads it.
struct CollectedOption {
  std::vector<std::string> arguments;  // argument ids, in walk order
  std::set<std::string> commands;      // command ids
  boost::json::array defaults;
  boost::json::array possible_values;
  const cli::ArgSpec* first = nullptr;  // the definition the others must agree with
};
using OptionMap = std::map<std::string, CollectedOption, std::less<>>;

inline constexpr std::string_view kServeCommandId = "vesk-quorl.command.serve";

// The document of a command tree (cli::Cli::command() for the program),
// ready to print.
platform::Result<boost::json::object> build_document(const cli::CommandSpec& root);

// One command and, recursively, its subcommands. `parent_id` and
// `parent_path` are empty for the top level.
boost::json::object command_doc(const cli::CommandSpec& cmd, std::string_view parent_id,
                                std::string_view parent_path);
boost::json::object arg_doc(std::string_view command_id, const cli::ArgSpec& arg);
// Depth-first; two definitions of one variable that disagree are an error.
platform::Result<void> collect_config_options(const cli::CommandSpec& cmd, std::string_view parent_id,
                                              OptionMap& options);
platform::Result<std::string> option_scope(const std::set<std::string>& commands);

platform::Result<void> write_stdout();

}  // namespace vesk::docs_export
