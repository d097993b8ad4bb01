#include "platform/process/ending.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process/pidfd.hpp"
#include "platform/process/run_marker.hpp"
#include "platform/process/spawn.hpp"
#include "platform/process/unique_fd.hpp"

namespace platform::process {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A pidfd turns readable once its process has ended.
bool has_ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The file `name` of the process directory `dir`: at most `limit` bytes.
std::optional<std::string> read_entry(int dir, const char* name, std::size_t limit) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Held {
  pid_t pid = -1;
  UniqueFd pidfd;
};

// What a process looks like, read through its /proc directory.
using Match = std::function<bool(int proc_dir)>;

// The processes of this user, this one aside, that `matches`.
std::vector<Held> find_processes(const Match& matches) {
  std::vector<Held> out;
  const pid_t self = ::getpid();
  const uid_t uid = ::geteuid();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    const auto [rest, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed != std::errc() || rest != name.data() + name.size() || pid <= 1 || pid == self) continue;
    // Held before the look: its pid cannot go to another process while the
    // pidfd's own has not ended, so what is read below is that process's.
    UniqueFd pidfd(open_pidfd(pid));
    if (!pidfd) continue;
    UniqueFd dir(::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != uid) continue;
    if (!matches(dir.get()) || has_ended(pidfd.get())) continue;
    out.push_back(Held{pid, std::move(pidfd)});
  }
  return out;
}

Result<std::size_t> end_all(std::vector<Held> found, std::chrono::milliseconds within) {
  const std::size_t count = found.size();
  for (auto& h : found)
    if (send_pidfd_signal(h.pidfd.get(), SIGKILL) != 0 && errno != ESRCH)
      return fail("end process " + std::to_string(h.pid) + ": " + system_error_text(errno), ErrorKind::Io);
  const auto deadline = Clock::now() + within;
  for (;;) {
    std::erase_if(found, [](const Held& h) { return has_ended(h.pidfd.get()); });
    if (found.empty()) return count;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    std::vector<pollfd> fds;
    for (const auto& h : found) fds.push_back(pollfd{h.pidfd.get(), POLLIN, 0});
    (void)::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
  }
  std::string pids;
  for (const auto& h : found) pids += (pids.empty() ? "" : ", ") + std::to_string(h.pid);
  return fail("processes still running after SIGKILL: " + pids, ErrorKind::Busy);
}

// The environment of a process can be as large as its argument space.
constexpr std::size_t kEnvironmentLimit = 8u << 20;

}  // namespace

Result<std::size_t> end_marked_processes(std::string_view scope, std::chrono::milliseconds within) {
  const std::string& own = own_run();
  auto marked = [&](int dir) {
    auto environment = read_entry(dir, "environ", kEnvironmentLimit);
    if (!environment) return false;
    std::string_view rest(*environment);
    while (!rest.empty()) {
      const auto end = rest.find('\0');
      const std::string_view entry = rest.substr(0, end);
      if (auto marker = parse_run_marker(entry)) return marker->scope == scope && marker->run != own;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return false;
  };
  // A process found may start another between the look and its kill, and
  // that one inherits the mark: look again until a look finds none. Each
  // look finds only what the ones ended before had started.
  const auto deadline = Clock::now() + within;
  std::size_t count = 0;
  for (;;) {
    auto found = find_processes(marked);
    if (found.empty()) return count;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      auto last = end_all(std::move(found), std::chrono::milliseconds(0));
      if (!last) return last;
      return fail("processes still being started after SIGKILL", ErrorKind::Busy);
    }
    auto ended = end_all(std::move(found), left);
    if (!ended) return ended;
    count += *ended;
  }
}

Result<std::size_t> end_process_group(int pgid, std::chrono::milliseconds within) {
  if (pgid < 2) return std::size_t{0};
  auto in_group = [pgid](int dir) {
    // "pid (comm) state ppid pgrp ...": the name may hold anything, so the
    // fields are counted from its closing parenthesis.
    auto stat = read_entry(dir, "stat", 4096);
    if (!stat) return false;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return false;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    for (int field = 0; field < 3; ++field) {
      const auto from = rest.find_first_not_of(' ');
      if (from == std::string_view::npos) return false;
      rest.remove_prefix(from);
      const auto to = rest.find(' ');
      if (field == 2) {
        int group = 0;
        const auto token = rest.substr(0, to);
        const auto [p, e] = std::from_chars(token.data(), token.data() + token.size(), group);
        return e == std::errc() && p == token.data() + token.size() && group == pgid;
      }
      if (to == std::string_view::npos) return false;
      rest.remove_prefix(to);
    }
    return false;
  };
  return end_all(find_processes(in_group), within);
}

}  // namespace platform::process
