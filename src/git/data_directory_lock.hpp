#pragma once
// The locks of the data directories: whoever writes there in its own right
// (a running server for as long as it runs, `cleanup-empty-repos --execute`
// and `holding-eject` for their run) holds an exclusive advisory lock on
// each directory itself. A directory that holds data cannot be removed, so
// the lock cannot be lost by deleting a file; the kernel drops it when the
// process ends, however it ends, so a crash leaves nothing to clean up. A
// small file beside it only names the holder ("<pid> <command>"): the git
// data directory's is .quorl/server.lock, the relay data directory's is
// server.lock.
//
// Commands that change data act only on a git data directory a server has
// made: every start writes .quorl/storage-version there.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/error.hpp"

namespace vesk::git {

// A directory to lock and the file that names its holder.
struct DataDirectory {
  std::filesystem::path path;
  std::filesystem::path holder_file;
};

DataDirectory git_data_directory(const std::filesystem::path& git_root);
DataDirectory relay_data_directory(const std::filesystem::path& relay_root);

// Who holds a lock, as its holder file names it.
struct DataHolder {
  // 0 when the file names no live process (gone, unreadable, not yet written).
  long pid = 0;
  std::string command;

  // "a vesk-quorl server (pid 12)", "vesk-quorl holding-eject (pid 12)",
  // "another vesk-quorl process".
  std::string description() const;
  bool is_server() const { return pid != 0 && command == "serve"; }
};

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

// Takes the lock of an existing directory for `command` and names this
// process in its holder file; or who holds it. Blocking (it waits up to a
// second for a look by data_directory_holder to pass).
platform::Result<std::variant<DataDirectoryLock, DataHolder>> try_lock_data_directory(const DataDirectory& dir,
                                                                                     std::string_view command);

// As try_lock_data_directory; held by another process, it fails with
// ErrorKind::Busy and one line naming the holder and the directory, then
// `advice`.
platform::Result<DataDirectoryLock> lock_data_directory(const DataDirectory& dir, std::string_view command,
                                                        std::string_view advice);

// The refusal lock_data_directory gives while `holder` has the lock.
platform::Error data_directory_busy(const DataHolder& holder, const std::filesystem::path& dir,
                                    std::string_view advice);

// Who holds the lock now, without taking it for longer than a look or
// creating anything; nothing when it is free or there is no directory.
// Blocking.
std::optional<DataHolder> data_directory_holder(const DataDirectory& dir);

// Whether the two paths name one existing directory.
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

// Fails unless `git_root` is a git data directory a server has used (it has
// .quorl/storage-version); the error names the path, and says so when it
// holds an older server's install, which a start upgrades. NotFound when
// there is nothing at the path. Creates nothing. Blocking.
platform::Result<void> require_server_git_data(const std::filesystem::path& git_root);

}  // namespace vesk::git
