/*
 * Puts new content in place through a temporary file beside the target. The target stays untouched
 * until the rename, so an earlier failure leaves the old content and removes the temporary file.
 * The directory sync comes last, since it has to cover the renamed entry.
 */
#include "src/util/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

constexpr std::string_view kTemporaryPrefix = ".tmp";
constexpr std::size_t kTemporaryRandomLength = 6;

}  // namespace

std::string temporary_name() { return std::string(kTemporaryPrefix) + platform::random_alnum(kTemporaryRandomLength); }

bool is_temporary_name(std::string_view file_name) {
  // 4 + 6 = 10 characters: ".tmpa1B2c3" passes, ".tmp-12345" fails on the dash.
  if (file_name.size() != kTemporaryPrefix.size() + kTemporaryRandomLength || !file_name.starts_with(kTemporaryPrefix))
    return false;
  return std::all_of(file_name.begin() + kTemporaryPrefix.size(), file_name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

platform::Result<void> sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return platform::fail(os_error(errno).context("open directory " + dir.string()));
  int rc = ::fsync(fd);
  // Kept before close(), which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return platform::fail(os_error(err).context("fsync directory " + dir.string()));
  return {};
}

platform::Result<void> write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  auto parent = target.parent_path();
  if (target.empty() || !target.has_filename())
    return platform::fail("snapshot path has no parent", platform::ErrorKind::InvalidInput);
  // A bare file name lives in the working directory.
  if (parent.empty()) parent = ".";

  std::filesystem::path tmp;
  int fd = -1;
  while (fd < 0) {
    tmp = parent / temporary_name();
    // O_EXCL refuses an existing name, so two writers never share a temporary file; on EEXIST the
    // loop draws another name.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST)
      return platform::fail(os_error(errno).context("create temporary file in " + parent.string()));
  }
  // The argument is built from errno before close and unlink can change it.
  auto abandon = [&](platform::Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return platform::fail(std::move(e));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    // May take fewer bytes than asked: after 4096 of 10000, the next round starts at offset 4096
    // with 5904 left.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(os_error(errno).context("write temporary file " + tmp.string()));
    }
    done += static_cast<size_t>(n);
  }
  // Must precede the rename, or a power loss could leave the target's name on incomplete data.
  if (::fsync(fd) != 0) return abandon(os_error(errno).context("fsync temporary file " + tmp.string()));
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return abandon(os_error(errno).context("rename " + tmp.string() + " to " + target.string()));
  ::close(fd);
  // On an error here the target already has the new content; only its durability is unconfirmed.
  return sync_directory(parent);
}

}  // namespace vesk::atomic_file
