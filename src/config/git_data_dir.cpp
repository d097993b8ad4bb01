#include "src/config/git_data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesk::config {

platform::Result<void> prepare_git_data_directory(const Config& config) {
  auto path = config.effective_git_data_path();
  if (path == config.git_data_path) return {};
  auto context = "Failed to prepare temporary git data directory " + path;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return platform::fail(platform::Error(std::strerror(errno), platform::ErrorKind::Io).context(context));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return platform::fail(platform::Error(std::strerror(errno), platform::ErrorKind::Io).context(context));
  if (!S_ISDIR(st.st_mode))
    return platform::fail(platform::Error("not a directory (a symbolic link or another file is in the way)",
                                          platform::ErrorKind::PermissionDenied)
                              .context(context));
  if (st.st_uid != ::geteuid())
    return platform::fail(
        platform::Error("owned by another user", platform::ErrorKind::PermissionDenied).context(context));
  if ((st.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0)
    return platform::fail(platform::Error(std::strerror(errno), platform::ErrorKind::Io).context(context));
  return {};
}

}  // namespace vesk::config
