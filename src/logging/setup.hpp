#pragma once
// Installs the log output once per process (the serve command does, right
// after the relay owner's key is loaded).
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace vesk::logging {

struct Installed {
  std::string effective_filter;  // for the "Starting vesk-quorl" line
};

// Builds the filter from the configured level, writes to standard output
// through spdlog, colour only on a terminal and never with NO_COLOR set.
// A second call fails: the output is process-wide and set once.
platform::Result<Installed> init(std::string_view configured_log_level);

}  // namespace vesk::logging
