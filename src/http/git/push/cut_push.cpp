/*
 * Ends pushes that broke off and clears what their git left behind. end_cut_push() drains git's
 * output, lets git end or kills it, removes the quarantine and then reads which updates landed;
 * that reading comes last because git may still finish the push within its grace. File system work
 * runs on the blocking pool, and each coroutine waits for its job before it goes on. The
 * quarantine lives in the caller's optional, which end_push_quarantine() empties.
 */
#include "src/http/git/push/cut_push.hpp"

#include <boost/asio/detached.hpp>

#include <string>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"

namespace vesk::git::handlers {

namespace asio = boost::asio;
namespace pa = platform::async;
namespace pp = platform::process;
using platform::log::field;

namespace {

// Owns the pipe by value, because it runs detached and may outlast end_cut_push().
asio::awaitable<void> discard_output(pp::Pipe pipe) { (void)co_await pp::read_to_end(pipe, 0); }

}  // namespace

platform::Error branch_error(std::exception_ptr thrown) {
  // Rethrowing gives access to the type behind the pointer, which must not be null. BranchFailed
  // is caught first: it is a std::exception too, and the second handler would keep just its what()
  // text.
  try {
    std::rethrow_exception(thrown);
  } catch (const BranchFailed& f) {
    return f.error;
  } catch (const std::exception& e) {
    return platform::Error(std::string("push branch ended: ") + e.what(), platform::ErrorKind::Other);
  }
}

asio::awaitable<CutPushEnd> end_cut_push(subprocess::GitSubprocess& child, pp::Pipe& out, bool input_ended,
                                         std::optional<storage::PushQuarantine>& quarantine,
                                         const std::filesystem::path& repo, const std::vector<RefUpdate>& commands,
                                         std::string_view log_target) {
  const std::string target(log_target);
  // Started before git is stopped: with nobody reading, git could block on a full pipe and use up
  // its grace.
  asio::co_spawn(co_await asio::this_coro::executor, discard_output(std::move(out)), asio::detached);
  CutPushEnd end;
  // Each co_await a statement of its own: g++ 12 ran both arms of such a
  // conditional inside a braced initializer.
  if (input_ended) {
    end.status = co_await child.stop_within(kCutPushGitGrace);
  } else {
    end.status = co_await child.kill();
  }
  // git may have ended on its own within the grace, and then left nothing;
  // a quarantine still there is dead either way.
  if (end.status) co_await end_push_quarantine(quarantine, true, target);
  // The refs are read even when git could not be stopped; `status` then holds the error.
  auto job = [repo, commands] { return landed_updates(repo, commands); };
  end.landed = co_await pa::run_blocking(std::move(job));
  co_return end;
}

asio::awaitable<void> end_push_quarantine(std::optional<storage::PushQuarantine>& quarantine, bool killed,
                                          std::string_view log_target) {
  if (!quarantine) co_return;
  const std::string target(log_target);
  if (killed) {
    // The job borrows the quarantine by pointer, so the reset must stay below the wait.
    auto job = [q = &*quarantine] { return q->remove_left_behind(); };
    const auto removed = co_await pa::run_blocking(std::move(job));
    if (removed.count != 0)
      VESK_LOG_DEBUG(target, "Removed the quarantine of a push that ended early",
                     field("objects", quarantine->objects().string()), field("bytes", removed.bytes));
  }
  // Also reached for a git that was not killed. A second call finds the optional empty and returns
  // at once.
  quarantine.reset();
}

asio::awaitable<void> remove_killed_git_leftovers(bool leased, const std::filesystem::path& repo,
                                                  const std::filesystem::path& objects, std::string_view log_target) {
  if (!leased) co_return;
  const std::string target(log_target);
  auto job = [repo, objects] { return storage::remove_repository_leftovers(repo, false, objects); };
  const auto removed = co_await pa::run_blocking(std::move(job));
  if (removed.any())
    VESK_LOG_INFO(target, "Removed what a killed git left in the repository", field("repository", repo.string()),
                  field("temporary_files", removed.temporary_files), field("bytes", removed.bytes),
                  field("keep_files", removed.keep_files), field("unindexed_packs", removed.unindexed_packs),
                  field("lock_files", removed.lock_files));
}

asio::awaitable<storage::PushQuarantine> watch_push_quarantine(std::filesystem::path objects) {
  auto job = [dir = std::move(objects)]() mutable { return storage::PushQuarantine::begin(std::move(dir)); };
  co_return co_await pa::run_blocking(std::move(job));
}

}  // namespace vesk::git::handlers
