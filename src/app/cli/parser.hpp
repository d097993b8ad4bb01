#pragma once
// A strict command-line parser over ArgSpec tables: long flags only, values
// as the next argument or after "=", each flag at most once except lists,
// the environment variable as fallback and then the default.
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "src/cli/arg_spec.hpp"

namespace vesk::cli {

struct Parsed {
  std::string subcommand;
  Values values;
};

// The parser asks the process to end: help or version (status 0, text for
// standard output) or a usage error (status 2, text for standard error).
struct Exit {
  int status = 0;
  std::string out;
  std::string err;
};

using ParseOutcome = std::variant<Parsed, Exit>;

// args holds the program name first. The top level knows its subcommands,
// "help [SUBCOMMAND]", -h/--help and -V/--version.
ParseOutcome parse(const CommandSpec& root, std::span<const std::string> args, const EnvLookup& env);

// Parses the arguments of one command (after its name) into values.
// `path` is the command's name as shown in messages ("vesk-quorl serve").
std::variant<Values, Exit> parse_command(const CommandSpec& cmd, std::string_view path,
                                         std::span<const std::string> args, const EnvLookup& env);

// Help texts: the short form for -h, the long form for --help and `help`.
std::string render_help(const CommandSpec& cmd, std::string_view path, bool long_form);
std::string render_usage(const CommandSpec& cmd, std::string_view path);

}  // namespace vesk::cli
