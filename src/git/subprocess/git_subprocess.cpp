#include "src/git/subprocess/git_subprocess.hpp"

#include <csignal>
#include <cstdlib>

#include "src/git/git_command.hpp"

namespace vesk::git::subprocess {

namespace pp = platform::process;

std::vector<std::string> GitSubprocess::arguments(protocol::GitService service, const std::filesystem::path& repo,
                                                  bool advertise_refs) {
  std::vector<std::string> args{"-c", "uploadpack.allowReachableSHA1InWant=true",
                                "-c", "uploadpack.allowTipSHA1InWant=true",
                                "-c", "uploadpack.allowFilter=true",
                                std::string(protocol::subcommand(service))};
  if (advertise_refs) args.emplace_back("--advertise-refs");
  args.emplace_back("--stateless-rpc");
  args.push_back(repo.string());
  return args;
}

platform::Result<GitSubprocess> GitSubprocess::spawn_with_object_directory(
    boost::asio::any_io_executor ex, protocol::GitService service, const std::filesystem::path& repo,
    bool advertise_refs, std::optional<std::string> protocol_value,
    std::optional<std::filesystem::path> object_directory) {
  // What git starts (receive-pack's index-pack, upload-pack's pack-objects)
  // ends with it, however git ends: git_command gives it its own group.
  pp::Command cmd = git_command(arguments(service, repo, advertise_refs));
  cmd.stdin_mode = pp::Stdio::Pipe;
  cmd.stdout_mode = pp::Stdio::Pipe;
  cmd.stderr_mode = pp::Stdio::Pipe;
  if (protocol_value) cmd.env("GIT_PROTOCOL", *protocol_value);
  if (object_directory) cmd.env("GIT_OBJECT_DIRECTORY", object_directory->string());
  auto child = pp::Child::spawn(std::move(ex), cmd);
  if (!child) return std::unexpected(std::move(child.error()));
  return GitSubprocess(std::move(*child));
}

boost::asio::awaitable<platform::Result<pp::ExitStatus>> GitSubprocess::kill() {
  if (!child_) std::abort();  // live child: each method runs once per child
  if (auto r = child_->kill(SIGKILL); !r) co_return std::unexpected(std::move(r.error()));
  co_return co_await child_->wait();
}

boost::asio::awaitable<platform::Result<pp::ExitStatus>> GitSubprocess::stop_within(std::chrono::milliseconds grace) {
  if (!child_) std::abort();
  auto status = co_await pp::wait_or_kill(*child_, grace);
  if (status) child_.reset();
  co_return status;
}

boost::asio::awaitable<platform::Result<pp::ExitStatus>> GitSubprocess::wait() {
  if (!child_) std::abort();
  auto status = co_await child_->wait();
  if (status) child_.reset();  // reaped: nothing left for the destructor
  co_return status;
}

}  // namespace vesk::git::subprocess
