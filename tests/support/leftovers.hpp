#pragma once
// What a killed server may leave behind, as the end-to-end tests look for
// it: processes still running below its directory, and what git leaves in
// repositories when it is killed mid-work.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace vesk::testing {

// Whether `pid` still runs (a zombie has ended).
inline bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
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
    // Read with read(2): a process that ends meanwhile makes the read fail
    // (ESRCH), which a stream would throw for.
    std::string cmdline;
    if (const int fd = ::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) cmdline.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
    }
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if ((cwd.starts_with(dir.string()) || cmdline.find(dir.string()) != std::string::npos) && running(std::stoi(pid)))
      out.push_back(pid + ": " + cmdline);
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
