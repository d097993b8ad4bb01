/*
 * Turns the argument vector into an exit status. run answers two special first arguments before
 * any configuration is read, then loads the dotenv settings, fills in a subcommand, parses, and
 * passes the parsed command to dispatch. dispatch chooses a branch by the type the variant holds,
 * and report reduces the outcome to 0 or 1.
 */
#include "src/app/entry.hpp"

#include <cstdio>
#include <iostream>

#include "src/app/cli/cli.hpp"
#include "src/app/cli/docs_export.hpp"
#include "src/app/serve.hpp"
#include "src/config/dotenv.hpp"
#include "src/config/git_data_dir.hpp"

namespace vesk::entry {

namespace {

boost::asio::awaitable<platform::Result<void>> dispatch(cli::Cli command) {
  // get_if gives null unless the variant holds that type, so control falls through to the matching
  // branch.
  if (auto* serve = std::get_if<cli::Serve>(&command.subcommand)) {
    // The key is found before logging exists, so nothing it logs is written.
    VESK_CO_TRY(auto nsec, config::Config::load_relay_owner_key());
    // The key must be in the config before the config is moved into serve::run below.
    serve->config->relay_owner_nsec = std::move(nsec);
    VESK_CO_TRY_VOID(config::prepare_git_data_directory(*serve->config));
    co_return co_await serve::run(std::move(*serve->config));
  }
  if (auto* args = std::get_if<cleanup_empty_repos::CleanupArgs>(&command.subcommand)) {
    co_return co_await cleanup_empty_repos::run(std::move(*args));
  }
  if (auto* args = std::get_if<holding_eject::HoldingEjectArgs>(&command.subcommand)) {
    co_return co_await holding_eject::run(std::move(*args));
  }
  // With the three types above ruled out, std::get throws on any other alternative, so a new
  // subcommand needs its own branch before this point.
  auto& args = std::get<git::integrity::IntegrityCheckArgs>(command.subcommand);
  VESK_CO_TRY(auto path, git::integrity::enqueue_manual_check(args));
  std::cout << "Queued "
            << (args.repair ? "storage and authorization-integrity check and repair"
                            : "storage and authorization-integrity check")
            << " for identifier '" << args.identifier << "' at " << path << std::endl;
  co_return platform::Result<void>{};
}

int report(const platform::Result<void>& result) {
  if (result) return 0;
  std::cerr << result.error().report() << std::endl;
  return 1;
}

}  // namespace

boost::asio::awaitable<int> run(std::vector<std::string> args) {
  if (args.size() > 1 && args[1] == "--internal-test-listener-support") {
    std::cout << "vesk-test-listener-v1" << std::endl;
    co_return 0;
  }
  if (args.size() > 1 && args[1] == "__docs-export") co_return report(docs_export::write_stdout());

  // Comes before process_env() is read, so that anything it adds to the environment reaches the
  // parser.
  config::dotenv::load();
  args = cli::with_default_subcommand(std::move(args));
  auto parsed = cli::Cli::parse(args, cli::process_env());
  // An Exit carries finished text for both streams and its own status, so dispatch is skipped.
  if (auto* exit = std::get_if<cli::Exit>(&parsed)) {
    std::cout << exit->out << std::flush;
    std::cerr << exit->err << std::flush;
    co_return exit->status;
  }
  co_return report(co_await dispatch(std::move(std::get<cli::Cli>(parsed))));
}

}  // namespace vesk::entry
