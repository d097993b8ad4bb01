#pragma once
// The command line of the program: the command tree and its parse into one
// variant per subcommand.
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "src/app/cli/parser.hpp"
#include "src/app/commands/cleanup_empty_repos.hpp"
#include "src/app/commands/holding_eject.hpp"
#include "src/cli/version.hpp"
#include "src/config/config.hpp"
#include "src/git/integrity/manual_check.hpp"

namespace vesk::cli {

struct Serve {
  std::unique_ptr<config::Config> config;  // large; held behind a pointer
};

struct Cli {
  std::variant<Serve, cleanup_empty_repos::CleanupArgs, holding_eject::HoldingEjectArgs,
               git::integrity::IntegrityCheckArgs>
      subcommand;

  // The command tree: what the parser, the help and the documentation export read.
  static const CommandSpec& command();

  // args holds the program name first; help, version and usage errors come
  // back as Exit with the text to print and the status to end with.
  static std::variant<Cli, Exit> parse(std::span<const std::string> args, const EnvLookup& env);
};

// The first arguments that are not taken as options of `serve`.
bool is_known_first_argument(std::string_view arg);
// Puts "serve" in front unless the first argument is a known one.
std::vector<std::string> with_default_subcommand(std::vector<std::string> args);

}  // namespace vesk::cli
