#include "src/util/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/encoding.hpp"

namespace vesk::atomic_file {

namespace {

platform::Error os_error(int err) {
  auto kind = err == ENOENT   ? platform::ErrorKind::NotFound
              : err == EACCES || err == EPERM ? platform::ErrorKind::PermissionDenied
                                              : platform::ErrorKind::Io;
  return platform::Error(std::strerror(err), kind);
}

}  // namespace

platform::Result<void> write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  auto parent = target.parent_path();
  if (target.empty() || !target.has_filename())
    return platform::fail("snapshot path has no parent", platform::ErrorKind::InvalidInput);
  // A bare file name lives in the working directory.
  if (parent.empty()) parent = ".";

  std::filesystem::path tmp;
  int fd = -1;
  while (fd < 0) {
    tmp = parent / (".tmp" + platform::random_alnum(6));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST)
      return platform::fail(os_error(errno).context("create temporary file in " + parent.string()));
  }
  auto abandon = [&](platform::Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return platform::fail(std::move(e));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(os_error(errno).context("write temporary file " + tmp.string()));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(os_error(errno).context("fsync temporary file " + tmp.string()));
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return abandon(os_error(errno).context("rename " + tmp.string() + " to " + target.string()));
  ::close(fd);

  int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return platform::fail(os_error(errno).context("open directory " + parent.string()));
  int rc = ::fsync(dir);
  int err = errno;
  ::close(dir);
  if (rc != 0) return platform::fail(os_error(err).context("fsync directory " + parent.string()));
  return {};
}

}  // namespace vesk::atomic_file
