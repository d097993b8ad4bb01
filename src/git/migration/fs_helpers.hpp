#pragma once
// File-system helpers of the migration. The type checks never follow a
// symbolic link: migration must not be led outside the data root by a link
// planted in a repository.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/base/error.hpp"

namespace vesk::git::migration {

// A file-system failure: the system's message, with what was being done as context.
inline std::unexpected<platform::Error> io_error(const std::error_code& ec, std::string outer = {}) {
  platform::Error e(ec.message(), platform::ErrorKind::Io);
  if (!outer.empty()) e.context(std::move(outer));
  return std::unexpected<platform::Error>(std::move(e));
}

inline bool is_regular(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(p, ec));
}

inline bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::symlink_status(p, ec));
}

inline bool exists_entry(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

}  // namespace vesk::git::migration
