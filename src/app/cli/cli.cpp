/*
 * Describes the command line as one tree of specifications and turns a parsed argument list into
 * the typed value of the chosen subcommand, or into an Exit. with_default_subcommand works on the
 * raw list beforehand, so that a line naming no subcommand parses as `serve`. The subcommand names
 * appear in the tree, in the branches of Cli::parse and in the list of known first arguments; a
 * new subcommand has to be added to all three.
 */
#include "src/app/cli/cli.hpp"

#include "src/config/options.hpp"

namespace vesk::cli {

const CommandSpec& Cli::command() {
  // Built on the first call and kept until the program ends, so callers may hold the reference;
  // initialization of a local static is thread-safe.
  static const CommandSpec root = [] {
    CommandSpec serve{"serve", "Run the QUORL relay server (default when no subcommand is given)", {}, kVersion,
                      config::serve_arg_specs(), {}, {}};
    CommandSpec cleanup{"cleanup-empty-repos",
                        "Remove kind 30617/30618 events whose bare git repository is empty or missing",
                        "Remove kind 30617/30618 events whose bare git repository is empty or missing.\n\nRuns in "
                        "dry-run mode by default. Pass --execute to make changes. Stop the relay service before "
                        "running with --execute.",
                        std::nullopt,
                        cleanup_empty_repos::CleanupArgs::arg_specs(),
                        {},
                        {cleanup_empty_repos::CleanupArgs::arg_group()}};
    CommandSpec eject{"holding-eject", "Permanently eject deleted repository data from holding/archive stores",
                      "Permanently eject deleted repository data from holding/archive stores.\n\nThis is an "
                      "operator/admin maintenance command and is idempotent.",
                      std::nullopt, holding_eject::HoldingEjectArgs::arg_specs(), {},
                      {{"HoldingEjectArgs", {"owner", "identifier", "relay_data_path", "git_data_path"}, false, true}}};
    CommandSpec integrity{"integrity-check",
                          "Queue storage- and event-authorization integrity checks in the running relay",
                          {},
                          std::nullopt,
                          git::integrity::IntegrityCheckArgs::arg_specs(),
                          {},
                          {}};
    return CommandSpec{kProgramName, "vesk-quorl QUORL relay", {}, kVersion, {},
                       {std::move(serve), std::move(cleanup), std::move(eject), std::move(integrity)}, {}};
  }();
  return root;
}

std::variant<Cli, Exit> Cli::parse(std::span<const std::string> args, const EnvLookup& env) {
  // The qualification matters: a plain parse would find this member function, not the parser in
  // the namespace.
  auto outcome = cli::parse(command(), args, env);
  if (auto* exit = std::get_if<Exit>(&outcome)) return std::move(*exit);
  auto& parsed = std::get<Parsed>(outcome);
  if (parsed.subcommand == "serve") {
    // Arguments that parse can still make an unusable configuration. That failure also becomes an
    // Exit, with status 2 and one "error:" line, so callers handle a single kind of failure.
    auto config = config::build_config(parsed.values);
    if (!config) {
      Exit e;
      e.status = 2;
      e.err = "error: " + config.error().display() + "\n";
      return e;
    }
    return Cli{Serve{std::make_unique<config::Config>(std::move(*config))}};
  }
  if (parsed.subcommand == "cleanup-empty-repos")
    return Cli{cleanup_empty_repos::CleanupArgs::from_values(parsed.values)};
  if (parsed.subcommand == "holding-eject") return Cli{holding_eject::HoldingEjectArgs::from_values(parsed.values)};
  // Reached without a test because the three other subcommands of the tree are handled above; one
  // added to the tree without its own branch would end up here.
  return Cli{git::integrity::IntegrityCheckArgs::from_values(parsed.values)};
}

// Matches whole strings exactly. The help and version flags are listed so that they reach the root
// command and do not become options of `serve`.
bool is_known_first_argument(std::string_view arg) {
  static constexpr std::string_view known[] = {"serve", "cleanup-empty-repos", "holding-eject", "integrity-check",
                                               "help",  "-h",                  "--help",        "-V",
                                               "--version"};
  for (auto k : known)
    if (arg == k) return true;
  return false;
}

std::vector<std::string> with_default_subcommand(std::vector<std::string> args) {
  // Guarantees a first element, so that the insertion at index 1 is valid: an empty list becomes
  // the program name followed by "serve".
  if (args.empty()) args.emplace_back(kProgramName);
  // The size is tested before args[1] is read. An unknown word counts as an argument of `serve`:
  // {name, "--x"} becomes {name, "serve", "--x"}, and a misspelled subcommand is treated the same
  // way.
  if (args.size() < 2 || !is_known_first_argument(args[1])) args.insert(args.begin() + 1, "serve");
  return args;
}

}  // namespace vesk::cli
