/*
 * Guards a data directory with an advisory flock on the directory itself and checks that a git
 * root has already been used by a server. The lock alone decides who may proceed; the holder file
 * is written after the lock is won and read only after an attempt on the lock is refused, to put a
 * name in a message. Taking the lock is exclusive and retried until a deadline, while a look tries
 * a shared lock once and drops it on return. DataDirectoryLock owns the descriptor in both cases,
 * so early returns release it too.
 */
#include "src/git/data_directory_lock.hpp"

#include <fcntl.h>
#include <signal.h>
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

#include "src/git/migration/scan.hpp"
#include "src/git/storage/local_git_storage.hpp"

namespace vesk::git {

namespace fs = std::filesystem;

namespace {

// A look by data_directory_holder holds the lock for a moment; a process
// that wants it waits that long before it calls the directory busy.
constexpr auto kProbePatience = std::chrono::seconds(1);
// With one second of patience this gives about 50 attempts before the directory is reported busy.
constexpr auto kRetry = std::chrono::milliseconds(20);

platform::Error os_error(int err, std::string context) {
  return platform::Error(std::strerror(err), platform::ErrorKind::Io).context(std::move(context));
}

// Signal 0 delivers nothing and only tests that the process exists. EPERM means that it exists but
// belongs to another user, so it counts as alive.
bool alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// "<pid> <command>" as the holder wrote it; anything else, or a process that
// is gone (the file of an earlier holder), names nobody.
DataHolder read_holder(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  char buf[128];
  const auto n = ::pread(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  // A failed or empty read becomes an empty text, which then fails the pid parse and names nobody.
  const std::string_view text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  const auto space = text.find(' ');
  long pid = 0;
  // Without a space, find gives npos and the whole text is taken as the pid; the command then
  // stays empty and the entry is refused below. "4711 serve\n" gives pid 4711 and the command
  // "serve".
  const auto pid_text = text.substr(0, space);
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  std::string_view command = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  if (command.ends_with('\n')) command.remove_suffix(1);
  auto word = [](char c) { return std::islower(static_cast<unsigned char>(c)) || c == '-'; };
  // The command ends up in messages, so only a short word of lowercase letters and hyphens is
  // accepted from the file.
  const bool named = !command.empty() && command.size() <= 40 && std::all_of(command.begin(), command.end(), word);
  // The digits must fill the whole first word, so "12x serve" is refused. The pid <= 0 test has to
  // come before alive(), because kill() takes zero and negative numbers as process groups.
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0 || !named || !alive(pid)) return {};
  return {pid, std::string(command)};
}

// Only for the message another process prints: a failure here changes
// nothing about the lock.
void write_holder(const fs::path& file, std::string_view command) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  const std::string holder = fmt::format("{} {}\n", ::getpid(), command);
  // Emptied first, so that a shorter entry keeps no tail of a longer one: "77 serve" over "12345
  // holding-eject". A reader that comes between the two calls finds an empty file and names
  // nobody.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, holder.data(), holder.size(), 0);
  ::close(fd);
}

// The directory itself, followed through a symbolic link as every other
// use of the path is. Close-on-exec: a git child must never keep the lock
// past this process.
int open_directory(const fs::path& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Whether `git_root` has a directory of an owner's repositories.
bool holds_owner_directories(const fs::path& git_root) {
  std::error_code ec;
  for (fs::directory_iterator it(git_root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    // A plain file with such a name does not count; the entry must be a directory.
    if ((migration::is_npub_owner(name) || name == "prs") && it->is_directory(ec)) return true;
  }
  return false;
}

}  // namespace

DataDirectory git_data_directory(const fs::path& git_root) { return {git_root, git_root / ".quorl" / "server.lock"}; }

DataDirectory relay_data_directory(const fs::path& relay_root) { return {relay_root, relay_root / "server.lock"}; }

std::string DataHolder::description() const {
  if (pid == 0) return "another vesk-quorl process";
  if (command == "serve") return fmt::format("a vesk-quorl server (pid {})", pid);
  return fmt::format("vesk-quorl {} (pid {})", command, pid);
}

// The source is left with -1, so its destructor closes nothing and the lock has one owner.
DataDirectoryLock::DataDirectoryLock(DataDirectoryLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

DataDirectoryLock& DataDirectoryLock::operator=(DataDirectoryLock&& o) noexcept {
  if (this != &o) {
    // A lock already held here is released before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

// Closing the only descriptor of the open directory releases the lock.
DataDirectoryLock::~DataDirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

platform::Error data_directory_busy(const DataHolder& holder, const fs::path& dir, std::string_view advice) {
  return platform::Error(fmt::format("{} is using the data in {}; {}", holder.description(), dir.string(), advice),
                         platform::ErrorKind::Busy);
}

platform::Result<std::variant<DataDirectoryLock, DataHolder>> try_lock_data_directory(const DataDirectory& dir,
                                                                                     std::string_view command) {
  const int fd = open_directory(dir.path);
  if (fd < 0) return platform::fail(os_error(errno, "open the data directory " + dir.path.string() + " to lock it"));
  // Owns the descriptor from here on, so each return below that does not hand the lock out closes
  // it.
  DataDirectoryLock lock(fd);
  const auto deadline = std::chrono::steady_clock::now() + kProbePatience;
  // flock belongs to the open directory, not to the process: a second call within the same process
  // opens it anew and is refused like any other.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return platform::fail(os_error(err, "lock " + dir.path.string()));
    if (std::chrono::steady_clock::now() >= deadline) return read_holder(dir.holder_file);
    std::this_thread::sleep_for(kRetry);
  }
  // Written only once the lock is held, so a process that is refused never overwrites the holder's
  // name.
  write_holder(dir.holder_file, command);
  return lock;
}

platform::Result<DataDirectoryLock> lock_data_directory(const DataDirectory& dir, std::string_view command,
                                                        std::string_view advice) {
  VESK_TRY(auto taken, try_lock_data_directory(dir, command));
  if (auto* holder = std::get_if<DataHolder>(&taken))
    return platform::fail(data_directory_busy(*holder, dir.path, advice));
  // The lock can only be moved, so it is moved out of the variant.
  return std::move(std::get<DataDirectoryLock>(taken));
}

std::optional<DataHolder> data_directory_holder(const DataDirectory& dir) {
  const int fd = open_directory(dir.path);
  if (fd < 0) return std::nullopt;
  DataDirectoryLock look(fd);
  // Shared: two looks never stand in each other's way.
  int rc;
  while ((rc = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  // A shared lock that is granted proves that nobody holds the exclusive one; `look` gives it back
  // on return. Errors other than EWOULDBLOCK also count as no known holder.
  if (rc == 0 || errno != EWOULDBLOCK) return std::nullopt;
  // The result may have pid 0 when the file names nobody; a returned value still means that the
  // lock was held.
  return read_holder(dir.holder_file);
}

bool same_directory(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Compares the file system's identity of the directories, not the spelling, so a symbolic link
  // matches its target. A path that does not exist gives false.
  return fs::equivalent(a, b, ec) && !ec;
}

platform::Result<void> require_server_git_data(const fs::path& git_root) {
  std::error_code ec;
  const auto type = fs::status(git_root, ec).type();
  // Tested before `ec`, which may also be set for a missing path; the other order could report Io
  // instead of NotFound.
  if (type == fs::file_type::not_found)
    return platform::fail(
        fmt::format("Git data directory {} does not exist (check --git-data-path)", git_root.string()),
        platform::ErrorKind::NotFound);
  if (ec) return platform::fail(os_error(ec.value(), "read the git data directory " + git_root.string()));
  if (type != fs::file_type::directory)
    return platform::fail(fmt::format("Git data directory {} is not a directory (check --git-data-path)",
                                      git_root.string()),
                          platform::ErrorKind::InvalidInput);
  const auto marker = storage::LocalGitStorage(git_root).storage_version_path();
  if (fs::is_regular_file(marker, ec)) return {};
  // An install of an older server has its repositories under owner
  // directories and no storage version yet; its first start upgrades it.
  if (holds_owner_directories(git_root))
    return platform::fail(fmt::format("Git data directory {} is not one a vesk-quorl server has used: it holds the "
                                      "repositories of an older vesk-quorl server, which a `serve` on it upgrades "
                                      "first (then run this again)",
                                      git_root.string()),
                          platform::ErrorKind::InvalidInput);
  return platform::fail(fmt::format("Git data directory {} is not one a vesk-quorl server has used: it has no "
                                    ".quorl/storage-version, which every start of the server writes (check "
                                    "--git-data-path)",
                                    git_root.string()),
                        platform::ErrorKind::InvalidInput);
}

}  // namespace vesk::git
