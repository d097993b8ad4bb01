/*
 * Reads and creates small files that must stay private to their owner. Reading goes through a
 * descriptor whose type and mode are checked before it is handed out, and the content is then read
 * from that same descriptor. Creating writes a temporary file in full and syncs it before the
 * final name appears. System failures become error values through one shared mapping.
 */
#include "src/util/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/encoding.hpp"
#include "src/util/atomic_file.hpp"

namespace vesk::secret_file {

namespace {

platform::Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::fail(sys_error(errno));
    }
    // A write may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

platform::Error sys_error(int err) {
  auto kind = err == ENOENT   ? platform::ErrorKind::NotFound
              : err == EEXIST ? platform::ErrorKind::AlreadyExists
                              : platform::ErrorKind::Io;
  return platform::Error(std::strerror(err), kind);
}

platform::Result<std::string> read_all(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::fail(sys_error(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

platform::Result<Fd> open_owner_only(const std::string& path) {
  // O_NOFOLLOW: a link planted in place of the file cannot redirect the
  // chmod or the read. O_NONBLOCK: a FIFO put there cannot hang the caller.
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (f.fd < 0) return platform::fail(sys_error(errno).context("Failed to inspect secret file " + path));
  struct stat st {};
  // Type and mode are checked on the open descriptor, not the path, so a file swapped in under
  // that name later does not matter.
  if (::fstat(f.fd, &st) != 0) return platform::fail(sys_error(errno).context("Failed to inspect secret file " + path));
  if (!S_ISREG(st.st_mode))
    return platform::fail(platform::Error("not a regular file").context("Failed to inspect secret file " + path));
  if ((st.st_mode & 0777) != 0600 && ::fchmod(f.fd, 0600) != 0)
    return platform::fail(sys_error(errno).context("Failed to restrict secret file " + path + " to mode 0600"));
  return f;
}

platform::Result<void> publish(const std::filesystem::path& path, std::string_view text) {
  auto parent = path.parent_path();
  std::string tmp;
  Fd f;
  // A taken temporary name leads to another try, up to 16; other errors end the call at once.
  for (int attempt = 0; attempt < 16 && f.fd < 0; ++attempt) {
    tmp = (parent / atomic_file::temporary_name()).string();
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (f.fd < 0 && errno != EEXIST) return platform::fail(sys_error(errno));
  }
  if (f.fd < 0) return platform::fail(sys_error(EEXIST));
  // The error is built from errno before this runs, so the unlink cannot change the cause that is
  // reported.
  auto fail_and_remove = [&](platform::Error e) {
    ::unlink(tmp.c_str());
    return platform::fail(std::move(e));
  };
  if (auto w = write_all(f.fd, text); !w) return fail_and_remove(w.error());
  if (::fsync(f.fd) != 0) return fail_and_remove(sys_error(errno));
  // link fails when the target name exists, where rename would replace it.
  if (::link(tmp.c_str(), path.c_str()) != 0) return fail_and_remove(sys_error(errno));
  ::unlink(tmp.c_str());
  Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncing the directory makes the new name itself durable; its result does not affect the
  // outcome.
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

}  // namespace vesk::secret_file
