#include "src/git/staging/git_runner.hpp"

#include <fmt/format.h>

#include "src/git/git_command.hpp"
#include "src/git/storage/git_leftovers.hpp"
#include "src/git/storage/run_git.hpp"

namespace vesk::git::staging {

namespace pp = platform::process;

namespace {

pp::Command command(const std::filesystem::path& cwd, const std::vector<std::string>& args, StdoutMode out) {
  pp::Command cmd = git_command(args);
  cmd.cwd = cwd;
  cmd.stdout_mode = out == StdoutMode::Capture ? pp::Stdio::Pipe : pp::Stdio::Null;
  cmd.stderr_mode = pp::Stdio::Pipe;
  return cmd;
}

// What the error names: the subcommand, past the "-c <setting>" before it.
std::string subcommand(const std::vector<std::string>& args) {
  std::size_t at = 0;
  while (at + 1 < args.size() && args[at] == "-c") at += 2;
  return at < args.size() ? args[at] : std::string();
}

// The run of `args` as it came out ("spawn git <subcommand>" when it did
// not run to its end).
platform::Result<pp::Output> ran(platform::Result<pp::Output> r, const std::vector<std::string>& args) {
  if (!r) return platform::fail(std::move(r).error().context("spawn git " + subcommand(args)));
  return r;
}

platform::Result<void> succeeded(platform::Result<pp::Output> r, const std::filesystem::path& cwd,
                                 const std::vector<std::string>& args) {
  VESK_TRY(auto out, std::move(r));
  if (!out.status.success())
    return platform::fail(fmt::format("git {} failed in {}: {}", subcommand(args), cwd.string(),
                                      storage::trimmed(pp::lossy_utf8(out.stderr_data))));
  return {};
}

}  // namespace

platform::Result<pp::Output> spawn_git(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                       std::string_view input, StdoutMode out) {
  // run_capture feeds the input while it drains both outputs, so a child
  // that answers before reading everything cannot fill a pipe and stall;
  // a child that stops reading early only ends the feeding.
  return ran(pp::run_capture(command(cwd, args, out), input), args);
}

platform::Result<void> run(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
  return succeeded(spawn_git(cwd, args, {}, StdoutMode::Discard), cwd, args);
}

platform::Result<void> run_writing_objects(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
  return succeeded(ran(storage::run_writing_objects(command(cwd, args, StdoutMode::Discard)), args), cwd, args);
}

}  // namespace vesk::git::staging
