#pragma once
// Removing one archive file, telling "already gone" apart from a failure.
// Blocking: call it from the blocking pool.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace vesk::nostr::lifecycle {

enum class Removal { Removed, Missing, Failed };

struct FileRemoval {
  Removal outcome = Removal::Removed;
  std::string error;  // with Failed
};

inline FileRemoval remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return FileRemoval{};
  const int err = errno;
  if (err == ENOENT) return FileRemoval{Removal::Missing, {}};
  return FileRemoval{Removal::Failed, std::error_code(err, std::generic_category()).message()};
}

}  // namespace vesk::nostr::lifecycle
