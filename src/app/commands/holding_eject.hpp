#pragma once
// `holding-eject`: destroys the held data of one deleted repository.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "src/cli/arg_spec.hpp"

namespace vesk::holding_eject {

struct HoldingEjectArgs {
  std::string owner;
  std::string identifier;
  std::string relay_data_path;
  std::string git_data_path;

  static std::vector<cli::ArgSpec> arg_specs();
  static HoldingEjectArgs from_values(const cli::Values& values);
};

boost::asio::awaitable<platform::Result<void>> run(HoldingEjectArgs args);

}  // namespace vesk::holding_eject
