#pragma once
// `integrity-check`: queues a check request for the running server.
#include <string>
#include <vector>

#include "src/cli/arg_spec.hpp"
#include "platform/base/error.hpp"

namespace vesk::git::integrity {

struct IntegrityCheckArgs {
  std::string identifier;
  bool repair = false;
  std::string git_data_path;

  static std::vector<cli::ArgSpec> arg_specs();
  static IntegrityCheckArgs from_values(const cli::Values& values);
};

// Writes one request file and returns its absolute path.
platform::Result<std::string> enqueue_manual_check(const IntegrityCheckArgs& args);

}  // namespace vesk::git::integrity
