#include "src/git/staging/git_runner.hpp"

#include <fmt/format.h>

#include "src/git/git_command.hpp"
#include "src/git/storage/run_git.hpp"

namespace vesk::git::staging {

namespace pp = platform::process;

platform::Result<pp::Output> spawn_git(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                       std::string_view input, StdoutMode out) {
  pp::Command cmd = git_command(args);
  cmd.cwd = cwd;
  cmd.stdout_mode = out == StdoutMode::Capture ? pp::Stdio::Pipe : pp::Stdio::Null;
  cmd.stderr_mode = pp::Stdio::Pipe;
  // run_capture feeds the input while it drains both outputs, so a child
  // that answers before reading everything cannot fill a pipe and stall;
  // a child that stops reading early only ends the feeding.
  auto r = pp::run_capture(cmd, input);
  if (!r) return platform::fail(std::move(r).error().context("spawn git " + (args.empty() ? std::string() : args.front())));
  return r;
}

platform::Result<void> run(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
  VESK_TRY(auto out, spawn_git(cwd, args, {}, StdoutMode::Discard));
  if (!out.status.success())
    return platform::fail(fmt::format("git {} failed in {}: {}", args.empty() ? std::string() : args.front(),
                                      cwd.string(), storage::trimmed(pp::lossy_utf8(out.stderr_data))));
  return {};
}

}  // namespace vesk::git::staging
