#include "src/git/storage/run_git.hpp"

#include "platform/process/run.hpp"
#include "src/git/git_command.hpp"

namespace vesk::git::storage {

namespace pp = platform::process;

std::string trimmed(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

platform::Result<void> run_git(const std::optional<std::filesystem::path>& cwd,
                               const std::vector<std::string>& args, std::string_view action) {
  pp::Command cmd = git_command(args);
  cmd.cwd = cwd;
  cmd.stdout_mode = pp::Stdio::Null;
  auto r = pp::run_capture(cmd);
  if (!r) return platform::fail(std::move(r).error().context(std::string(action) + ": spawn git"));
  if (!r->status.success())
    return platform::fail(std::string(action) + " failed: " + trimmed(pp::lossy_utf8(r->stderr_data)));
  return {};
}

}  // namespace vesk::git::storage
