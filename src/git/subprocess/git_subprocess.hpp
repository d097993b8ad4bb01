#pragma once
// One `git upload-pack` or `git receive-pack` child per smart-HTTP request,
// in stateless-RPC mode, in a process group of its own: what it starts
// ends with it, however it ends, before any wait for it returns. The child
// is killed and reaped when the value goes away while it still runs, which
// is what stops git when a client leaves.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/process/child.hpp"
#include "src/git/protocol/pkt_line.hpp"

namespace vesk::git::subprocess {

class GitSubprocess {
 public:
  // The fixed argument vector (after "git") of one service run.
  static std::vector<std::string> arguments(protocol::GitService service, const std::filesystem::path& repo,
                                            bool advertise_refs);

  // Starts git with all three streams as pipes. `protocol_value` becomes
  // GIT_PROTOCOL and `object_directory` GIT_OBJECT_DIRECTORY; nothing else
  // is added to the (scrubbed) environment.
  static platform::Result<GitSubprocess> spawn_with_object_directory(
      boost::asio::any_io_executor ex, protocol::GitService service, const std::filesystem::path& repo,
      bool advertise_refs, std::optional<std::string> protocol_value,
      std::optional<std::filesystem::path> object_directory);

  GitSubprocess(GitSubprocess&&) noexcept = default;
  GitSubprocess& operator=(GitSubprocess&&) noexcept = default;

  std::optional<platform::process::Pipe> take_stdin() { return child_->take_stdin(); }
  std::optional<platform::process::Pipe> take_stdout() { return child_->take_stdout(); }
  std::optional<platform::process::Pipe> take_stderr() { return child_->take_stderr(); }

  int pid() const { return child_->pid(); }

  // SIGKILL to git and what it started, then waits for the exit (reaped).
  boost::asio::awaitable<platform::Result<platform::process::ExitStatus>> kill();
  // Gives git up to `grace` to end on its own (its input ended early: git
  // then removes the quarantine of a pack it was receiving, which a signal
  // would leave behind), then SIGKILL; waits for the exit (reaped).
  boost::asio::awaitable<platform::Result<platform::process::ExitStatus>> stop_within(
      std::chrono::milliseconds grace);
  // Waits for the exit. On a failed wait the child stays for the drop path.
  boost::asio::awaitable<platform::Result<platform::process::ExitStatus>> wait();

 private:
  explicit GitSubprocess(platform::process::Child c) : child_(std::move(c)) {}
  // A running child not yet reaped is killed and reaped by its destructor.
  std::optional<platform::process::Child> child_;
};

}  // namespace vesk::git::subprocess
