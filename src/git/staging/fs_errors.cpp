#include "src/git/staging/fs_errors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesk::git::staging {

using platform::Error;
using platform::fail;

Error fs_error(const std::error_code& ec, std::string what) {
  return Error(ec.message(), platform::ErrorKind::Io).context(std::move(what));
}

platform::Result<void> fsync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error(std::strerror(errno), platform::ErrorKind::Io).context("open " + dir.string()));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return fail(Error(std::strerror(e), platform::ErrorKind::Io).context("fsync " + dir.string()));
  return {};
}

}  // namespace vesk::git::staging
