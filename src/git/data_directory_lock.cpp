#include "src/git/data_directory_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace vesk::git {

namespace fs = std::filesystem;

namespace {

// A look by data_directory_in_use_by holds the lock for a moment; a process
// that wants it waits that long before it calls the directory busy.
constexpr auto kProbePatience = std::chrono::seconds(1);
constexpr auto kRetry = std::chrono::milliseconds(20);

platform::Error os_error(int err, std::string context) {
  return platform::Error(std::strerror(err), platform::ErrorKind::Io).context(std::move(context));
}

// "<pid> <command>" as the holder wrote it, in words; anything else is
// described without a name (the holder may not have written it yet).
std::string describe_holder(int fd) {
  char buf[128];
  const auto n = ::pread(fd, buf, sizeof buf - 1, 0);
  const std::string_view text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  const auto space = text.find(' ');
  long pid = 0;
  const auto pid_text = text.substr(0, space);
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  std::string_view command = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  if (command.ends_with('\n')) command.remove_suffix(1);
  auto word = [](char c) { return std::islower(static_cast<unsigned char>(c)) || c == '-'; };
  const bool named = !command.empty() && command.size() <= 40 && std::all_of(command.begin(), command.end(), word);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0 || !named)
    return "another vesk-quorl process";
  if (command == "serve") return fmt::format("a vesk-quorl server (pid {})", pid);
  return fmt::format("vesk-quorl {} (pid {})", command, pid);
}

}  // namespace

fs::path data_directory_lock_path(const fs::path& git_root) { return git_root / ".quorl" / "server.lock"; }

DataDirectoryLock::DataDirectoryLock(DataDirectoryLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

DataDirectoryLock& DataDirectoryLock::operator=(DataDirectoryLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

// Closing the only descriptor of the open file releases the lock.
DataDirectoryLock::~DataDirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

platform::Error data_directory_busy(std::string_view holder, const fs::path& git_root, std::string_view advice) {
  return platform::Error(fmt::format("{} is using the data in {}; {}", holder, git_root.string(), advice),
                         platform::ErrorKind::Busy);
}

platform::Result<DataDirectoryLock> lock_data_directory(const fs::path& git_root, std::string_view command,
                                                        std::string_view advice) {
  const fs::path path = data_directory_lock_path(git_root);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return platform::fail(os_error(ec.value(), "create " + path.parent_path().string()));
  // Close-on-exec: a git child must never keep the lock past this process.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return platform::fail(os_error(errno, "open the lock file " + path.string()));
  DataDirectoryLock lock(fd);
  const auto deadline = std::chrono::steady_clock::now() + kProbePatience;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return platform::fail(os_error(err, "lock " + path.string()));
    if (std::chrono::steady_clock::now() >= deadline)
      return platform::fail(data_directory_busy(describe_holder(fd), git_root, advice));
    std::this_thread::sleep_for(kRetry);
  }
  // Only for the message another process prints: a failure here changes
  // nothing about the lock.
  const std::string holder = fmt::format("{} {}\n", ::getpid(), command);
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, holder.data(), holder.size(), 0);
  return lock;
}

std::optional<std::string> data_directory_in_use_by(const fs::path& git_root) {
  const fs::path path = data_directory_lock_path(git_root);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  DataDirectoryLock look(fd);
  // Shared: two looks never stand in each other's way.
  int rc;
  while ((rc = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc == 0 || errno != EWOULDBLOCK) return std::nullopt;
  return describe_holder(fd);
}

}  // namespace vesk::git
