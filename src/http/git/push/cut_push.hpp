#pragma once
// What both push roads (the announced repositories and the contributor
// endpoint) share once `git receive-pack` runs: its input (the request fed
// into git) and its output (git's answer passed on to the client) run
// together, and a push where one of them broke off (the client went, its
// body stalled or went over a limit, git's output could not be passed on)
// stops git and removes what git left in the object store. What git did
// decides what follows: a git that read a whole pack before the body's end
// went missing finishes the push on its own, and what it wrote then counts
// as a landed push, answer or not.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/process/child.hpp"
#include "src/git/storage/git_leftovers.hpp"
#include "src/git/storage/push_quarantine.hpp"
#include "src/git/subprocess/git_subprocess.hpp"
#include "src/http/git/push/push_history.hpp"

namespace vesk::git::handlers {

// How long git may take to end on its own once its input was cut short:
// it sees the end of the pack at once, and then removes its quarantine.
inline constexpr std::chrono::seconds kCutPushGitGrace{5};

// A failed branch of a push's input/output pair; it ends the other branch.
struct BranchFailed : std::exception {
  explicit BranchFailed(platform::Error e) : error(std::move(e)) {}
  const char* what() const noexcept override { return "push branch failed"; }
  platform::Error error;
};

struct BranchFailure {
  platform::Error error;
  // The input had ended (cut, or fed whole) when the push failed: git's
  // standard input is closed, and git may finish on its own.
  bool input_ended = false;
};

// The error a failed branch threw; anything but a BranchFailed (a
// cancelled wait, say) becomes an error with its text. An exception of
// another kind than std::exception goes on.
platform::Error branch_error(std::exception_ptr thrown);

// Runs the input and the output branch together until both have ended; the
// first to fail ends the other. The output's value, or the failure of the
// branch that failed first. Call it on a strand (the push task's own): the
// two branches and their cancellation run on the caller's executor.
template <class Out>
boost::asio::awaitable<std::expected<Out, BranchFailure>> run_push_branches(boost::asio::awaitable<void> input,
                                                                           boost::asio::awaitable<Out> output) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, input_thrown, output_thrown, out] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(input), asio::deferred),
                                                       asio::co_spawn(ex, std::move(output), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  if (!input_thrown && !output_thrown) co_return std::move(out);
  // The branch that ended first failed, or else the other one did (the
  // first then ended well, and nothing was cancelled).
  const bool first_failed = order[0] == 0 ? input_thrown != nullptr : output_thrown != nullptr;
  const std::size_t failed = first_failed ? order[0] : order[1];
  // The input ended unless the output failed while it was still running.
  const bool input_ended = failed == 0 || order[0] == 0;
  co_return std::unexpected(BranchFailure{branch_error(failed == 0 ? input_thrown : output_thrown), input_ended});
}

// How a push that broke off ended.
struct CutPushEnd {
  platform::Result<platform::process::ExitStatus> status = platform::fail("git was not stopped");
  // The updates that hold in the repository now (all of them when its refs
  // cannot be listed).
  std::vector<RefUpdate> landed;
  // git ended on its own with success: it read the whole request, and what
  // landed is a push to settle and promote as any other.
  bool completed() const { return status && status->success() && !landed.empty(); }
};

// Stops git after a failed branch, removes the quarantine it left and reads
// which of `commands` landed in `repo`. Once its input has ended, git gets
// kCutPushGitGrace to end on its own (it sees the end of a cut pack at once
// and removes its quarantine, or finishes a whole one); otherwise, and after
// the grace, it is killed. Its output is drained meanwhile, so a report it
// still writes cannot hold it. Once it is reaped, what is left of this
// push's quarantine is removed (end_push_quarantine). `out` is taken.
boost::asio::awaitable<CutPushEnd> end_cut_push(subprocess::GitSubprocess& child, platform::process::Pipe& out,
                                                bool input_ended, std::optional<storage::PushQuarantine>& quarantine,
                                                const std::filesystem::path& repo,
                                                const std::vector<RefUpdate>& commands, std::string_view log_target);

// After a git receive-pack that a signal ended (the push's, or the OOM
// killer's), once its group has ended and the push's own ref locks are
// released: removes what it left in `repo` (lock files: a stale
// "refs/heads/main.lock" refuses every later push of the branch) and in
// `objects`, where it wrote, as the start removes them. Only while the
// family's write lease keeps every other writer out (`leased`); without it
// what is there stays for the next start. Logged at INFO under `log_target`.
boost::asio::awaitable<void> remove_killed_git_leftovers(bool leased, const std::filesystem::path& repo,
                                                         const std::filesystem::path& objects,
                                                         std::string_view log_target);

// Counts the push in as a writer of `objects` (where git's quarantine
// goes), from the blocking pool; call it before git starts.
boost::asio::awaitable<storage::PushQuarantine> watch_push_quarantine(std::filesystem::path objects);

// Once git is reaped: when a signal ended it (`killed`), removes what is
// left of its quarantine (logged at DEBUG under `log_target`); then counts
// the push out, so that the next push into the directory is alone there
// while this one settles or promotes.
boost::asio::awaitable<void> end_push_quarantine(std::optional<storage::PushQuarantine>& quarantine, bool killed,
                                                 std::string_view log_target);

}  // namespace vesk::git::handlers
