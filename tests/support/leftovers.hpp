#pragma once
// What a killed server may leave behind, as the end-to-end tests look for
// it: processes still running below its directory, and what git leaves in
// repositories when it is killed mid-work.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vesk::testing {

// The whole of the /proc file `path`, or nothing once its process has gone:
// a process may end between the open and any read, and a stream would throw
// then (ESRCH) rather than report an end.
inline std::optional<std::string> proc_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return out;
}

// Whether `pid` still runs (a zombie has ended).
inline bool running(pid_t pid) {
  const auto stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const std::string& line = *stat;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The processes whose working directory or command line names a path
// below `dir`: "pid: command line" each.
inline std::vector<std::string> processes_below(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    const std::string cwd = std::filesystem::read_symlink(it->path() / "cwd", gone).string();
    auto read = proc_file(it->path() / "cmdline");
    if (!read) continue;  // it has ended
    std::string cmdline = std::move(*read);
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if ((cwd.starts_with(dir.string()) || cmdline.find(dir.string()) != std::string::npos) && running(std::stoi(pid)))
      out.push_back(pid + ": " + cmdline);
  }
  return out;
}

// The processes whose environment holds the entry `entry` ("NAME=value").
inline std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto environment = proc_file(it->path() / "environ");
    if (!environment) continue;
    const std::string entries = '\0' + *environment;
    if (entries.find('\0' + entry + '\0') != std::string::npos && running(std::stoi(pid))) out.push_back(std::stoi(pid));
  }
  return out;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Below the git data root `root`: push quarantines, temporary packs,
// indexes and loose objects, and keep files.
inline std::vector<std::filesystem::path> git_temporaries(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("tmp_objdir-incoming-")) {
      out.push_back(it->path());
      it.disable_recursion_pending();
    } else if (name.starts_with("tmp_pack_") || name.starts_with("tmp_idx_") || name.starts_with("tmp_obj_") ||
               it->path().extension() == ".keep") {
      out.push_back(it->path());
    }
  }
  return out;
}

// A fetch or an index-pack is writing a pack into the repository `repo`.
inline bool writing_a_pack(const std::filesystem::path& repo) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(repo / "objects" / "pack", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("tmp_pack_") && std::filesystem::file_size(it->path(), ec) > 0)
      return true;
  return false;
}

inline std::string listed(const std::vector<std::filesystem::path>& paths) {
  std::string out;
  for (const auto& p : paths) out += p.string() + "\n";
  return out;
}

}  // namespace vesk::testing
