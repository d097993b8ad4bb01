#pragma once
// The lock of a git data directory: whoever writes there in its own right
// (a running server for as long as it runs, `cleanup-empty-repos --execute`
// for its run) holds an exclusive advisory lock on <root>/.quorl/server.lock.
// The kernel drops it when the process ends, however it ends, so a crash
// leaves nothing to clean up. The file itself stays and names the last
// holder ("<pid> <command>").
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace vesk::git {

std::filesystem::path data_directory_lock_path(const std::filesystem::path& git_root);

class DataDirectoryLock {
 public:
  DataDirectoryLock() = default;
  explicit DataDirectoryLock(int fd) : fd_(fd) {}
  DataDirectoryLock(DataDirectoryLock&& o) noexcept;
  DataDirectoryLock& operator=(DataDirectoryLock&& o) noexcept;
  DataDirectoryLock(const DataDirectoryLock&) = delete;
  DataDirectoryLock& operator=(const DataDirectoryLock&) = delete;
  ~DataDirectoryLock();

 private:
  int fd_ = -1;
};

// Takes the lock for `command`, creating <root>/.quorl and the file as
// needed. Held by another process: fails with ErrorKind::Busy and one line
// naming the holder and the directory, then `advice`. Blocking (it waits up
// to a second for a look by data_directory_in_use_by to pass).
platform::Result<DataDirectoryLock> lock_data_directory(const std::filesystem::path& git_root,
                                                        std::string_view command, std::string_view advice);

// The refusal lock_data_directory gives while `holder` has the lock.
platform::Error data_directory_busy(std::string_view holder, const std::filesystem::path& git_root,
                                    std::string_view advice);

// Who holds the lock now ("a vesk-quorl server (pid 12)"), without taking it
// for longer than a look or creating anything; nothing when it is free or
// the directory has no lock file. Blocking.
std::optional<std::string> data_directory_in_use_by(const std::filesystem::path& git_root);

}  // namespace vesk::git
