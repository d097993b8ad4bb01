#pragma once
// File-system steps the staging area shares: an I/O error with what was
// being done, and making a directory's entries durable.
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/base/error.hpp"

namespace vesk::git::staging {

platform::Error fs_error(const std::error_code& ec, std::string what);
platform::Result<void> fsync_dir(const std::filesystem::path& dir);

}  // namespace vesk::git::staging
