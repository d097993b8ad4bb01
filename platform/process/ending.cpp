#include "platform/process/ending.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/base/log.hpp"
#include "platform/process/pidfd.hpp"
#include "platform/process/run_marker.hpp"
#include "platform/process/spawn.hpp"
#include "platform/process/unique_fd.hpp"

namespace platform::process {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "vesk_quorl::process";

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

// SIGKILL to each, then a wait until each has ended, up to `deadline`.
Result<void> end_all(std::vector<Held> found, Clock::time_point deadline) {
  for (auto& h : found)
    if (send_pidfd_signal(h.pidfd.get(), SIGKILL) != 0 && errno != ESRCH)
      return fail("end process " + std::to_string(h.pid) + ": " + system_error_text(errno), ErrorKind::Io);
  for (;;) {
    std::erase_if(found, [](const Held& h) { return has_ended(h.pidfd.get()); });
    if (found.empty()) return {};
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

// Ends what `matches` until a look finds nothing more: a process that one
// of them started between the look and its SIGKILL is found by the next.
Result<std::size_t> end_matching(const Match& matches, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  std::size_t count = 0;
  for (;;) {
    auto found = find_processes(matches);
    if (found.empty()) return count;
    count += found.size();
    VESK_TRY_VOID(end_all(std::move(found), deadline));
  }
}

// "pid (comm) state ppid pgrp ...": the name may hold anything, so the
// fields after it are counted from its closing parenthesis. The fields from
// the state on, or nothing.
std::optional<std::vector<std::string_view>> stat_fields(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = stat.substr(close + 1);
  for (;;) {
    const auto from = rest.find_first_not_of(" \n");
    if (from == std::string_view::npos) break;
    rest.remove_prefix(from);
    const auto to = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, to));
    if (to == std::string_view::npos) break;
    rest.remove_prefix(to);
  }
  return fields;
}

template <class T>
std::optional<T> number(std::string_view token) {
  T value{};
  const auto [p, e] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (e != std::errc() || p != token.data() + token.size()) return std::nullopt;
  return value;
}

// The environment of a process can be as large as its argument space.
constexpr std::size_t kEnvironmentLimit = 8u << 20;

// The run mark in the environment of the process of /proc directory `dir`.
std::optional<RunMarker> run_mark_of(int dir) {
  auto environment = read_entry(dir, "environ", kEnvironmentLimit);
  if (!environment) return std::nullopt;
  std::string_view rest(*environment);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (auto marker = parse_run_marker(rest.substr(0, end))) return marker;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// When this machine started, from /proc/stat ("btime <seconds>"); read
// once, it does not change while the machine runs.
std::optional<std::chrono::system_clock::time_point> boot_time() {
  static const std::optional<std::chrono::system_clock::time_point> at =
      []() -> std::optional<std::chrono::system_clock::time_point> {
    auto text = read_entry(AT_FDCWD, "/proc/stat", 1u << 20);
    if (!text) return std::nullopt;
    const auto line = text->find("\nbtime ");
    if (line == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(line + 7);
    auto seconds = number<long long>(rest.substr(0, rest.find('\n')));
    if (!seconds) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(*seconds));
  }();
  return at;
}

}  // namespace

Result<std::size_t> end_marked_processes(std::string_view scope, std::chrono::milliseconds within) {
  const std::string& own = own_run();
  auto marked = [&](int dir) {
    auto marker = run_mark_of(dir);
    return marker && marker->scope == scope && marker->run != own;
  };
  return end_matching(marked, within);
}

Result<std::size_t> end_process_group(int pgid, std::chrono::milliseconds within) {
  if (pgid < 2) return std::size_t{0};
  auto in_group = [pgid](int dir) {
    auto stat = read_entry(dir, "stat", 4096);
    if (!stat) return false;
    auto fields = stat_fields(*stat);
    // state, ppid, pgrp
    return fields && fields->size() > 2 && number<int>((*fields)[2]) == pgid;
  };
  return end_matching(in_group, within);
}

}  // namespace platform::process

namespace platform::process {

Result<std::optional<ExitStatus>> exit_of_unreaped(int pid, bool block) {
  siginfo_t info{};
  const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  for (;;) {
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) break;
    if (errno != EINTR)
      return fail("wait for child " + std::to_string(pid) + ": " + system_error_text(errno), ErrorKind::Io);
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  return std::optional<ExitStatus>{ExitStatus::from_wait_info(info.si_code, info.si_status)};
}

Result<std::size_t> end_rest_of_group(int pid, const ExitStatus& status, std::chrono::milliseconds within) {
  if (pid < 2) return std::size_t{0};
  // The leader is a child of ours not reaped yet: the group id is still its.
  if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH)
    return fail("signal process group " + std::to_string(pid) + ": " + system_error_text(errno), ErrorKind::Io);
  // A git that ended well waited for what it started; the signal only
  // reaches a straggler, and nothing cleans up after such a git.
  if (status.success()) return std::size_t{0};
  return end_process_group(pid, within);
}

ExitStatus end_whole(int pid, bool own_group) {
  ExitStatus status;
  auto exited = exit_of_unreaped(pid, true);
  if (exited && *exited) status = **exited;
  if (!own_group) return status;
  if (auto ended = end_rest_of_group(pid, status, kGroupEndWithin); !ended)
    VESK_LOG_WARN(kLogTarget, "A child's process group did not end", platform::log::field("pid", pid),
                  platform::log::field("error", ended.error().display()));
  return status;
}

ExitStatus reap_whole(int pid, bool own_group) {
  const ExitStatus status = end_whole(pid, own_group);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return status;
}

EndedWithin reap_within(int pid, bool own_group, std::chrono::milliseconds grace) {
  const auto deadline = Clock::now() + grace;
  // Not reaped yet: the pid (and the group id it leads) names only it.
  UniqueFd pidfd(open_pidfd(pid));
  for (;;) {
    auto exited = exit_of_unreaped(pid, false);
    // Not a child to wait for: nothing to signal either.
    if (!exited) return EndedWithin{reap_whole(pid, own_group), false};
    if (*exited) return EndedWithin{reap_whole(pid, own_group), true};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // Without a pidfd (an old kernel), the exit is looked for every 10 ms.
    const int wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, pidfd ? 1000 : 10));
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      (void)::poll(&p, 1, wait_ms);
    } else {
      ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
    }
  }
  if (own_group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  return EndedWithin{reap_whole(pid, own_group), false};
}

std::optional<ProcessFacts> process_facts(int pid) {
  if (pid <= 0) return std::nullopt;
  UniqueFd pidfd(open_pidfd(pid));
  const std::string path = "/proc/" + std::to_string(pid);
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  auto stat = read_entry(dir.get(), "stat", 4096);
  if (!stat) return std::nullopt;
  auto fields = stat_fields(*stat);
  // state is the first field after the name, starttime the twentieth.
  if (!fields || fields->size() < 20 || (*fields)[0].empty()) return std::nullopt;
  ProcessFacts out;
  out.state = (*fields)[0][0];
  const auto open = stat->find('(');
  const auto close = stat->rfind(')');
  if (open != std::string::npos && close > open) out.comm = stat->substr(open + 1, close - open - 1);
  const auto ticks = number<unsigned long long>((*fields)[19]);
  const auto boot = boot_time();
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || per_second <= 0) return std::nullopt;
  out.started = *boot + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(*ticks) / per_second));
  out.mark = run_mark_of(dir.get());
  // Read while the pidfd held the process: still the same one unless it
  // has ended meanwhile.
  if (pidfd && has_ended(pidfd.get()) && out.state != 'Z') out.state = 'X';
  return out;
}

}  // namespace platform::process
