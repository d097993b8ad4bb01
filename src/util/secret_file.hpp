#pragma once
// Files that hold a secret key: read only from a regular file reached
// without following a symbolic link, kept at mode 0600, and created so that
// they appear complete or not at all and never replace an existing file.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace vesk::secret_file {

// An open descriptor, closed when the object dies.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&&) = delete;
  ~Fd();
};

// errno as an error value: NotFound for ENOENT, AlreadyExists for EEXIST,
// Io otherwise.
platform::Error sys_error(int err);

// The whole file behind an open descriptor.
platform::Result<std::string> read_all(int fd);

// Opens `path` for reading without following a link, requires a regular
// file and narrows its mode to 0600. Failures: "Failed to inspect secret
// file <path>" or "Failed to restrict secret file <path> to mode 0600" over
// the cause.
platform::Result<Fd> open_owner_only(const std::string& path);

// Writes `text` under a temporary name in the same directory (0600,
// exclusive), syncs it and links it to `path`. An existing `path` is never
// replaced: that fails with ErrorKind::AlreadyExists.
platform::Result<void> publish(const std::filesystem::path& path, std::string_view text);

}  // namespace vesk::secret_file
