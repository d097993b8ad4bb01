#pragma once
// The offline clean-up tool behind `cleanup-empty-repos`.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "src/cli/arg_spec.hpp"
#include "platform/base/error.hpp"

namespace vesk::cleanup_empty_repos {

struct CleanupArgs {
  std::string relay_data_path;
  std::string git_data_path;
  bool execute = false;
  bool purge_orphans = false;

  static std::vector<cli::ArgSpec> arg_specs();
  static CleanupArgs from_values(const cli::Values& values);
};

// Prints its report to standard output.
boost::asio::awaitable<platform::Result<void>> run(CleanupArgs args);

}  // namespace vesk::cleanup_empty_repos
