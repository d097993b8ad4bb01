#pragma once
// The memory backend's default git data directory sits in the shared
// temporary directory, where another local user could create it first and
// plant repositories or snapshots. Before the server uses it, it is created
// with mode 0700 or, when it exists, verified to be a real directory owned
// by this user and closed to others.
#include "platform/base/error.hpp"
#include "src/config/config.hpp"

namespace vesk::config {

// A no-op unless effective_git_data_path() is the temporary-directory one.
platform::Result<void> prepare_git_data_directory(const Config& config);

}  // namespace vesk::config
