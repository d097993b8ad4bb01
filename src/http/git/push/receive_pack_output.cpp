/*
 * Drives one git receive-pack from its running pipes to the last byte of the response, with all
 * state in one ReceivePackOutput that the helpers share by reference. Waiting for the input and
 * reading the output run side by side; a failure in either is thrown as BranchFailed and leads to
 * finish_cut_push. Otherwise the child is waited for, the quarantine ended and the ref locks
 * released before an answer is chosen. On success the history is settled while the write lease and
 * read lock are still held, promotion follows without them, and the held final bytes go out last.
 */
#include "src/http/git/push/receive_pack_output.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <exception>

#include "platform/async/oneshot.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "src/http/git/git_error.hpp"
#include "src/http/git/git_messages.hpp"
#include "src/http/git/push/cut_push.hpp"
#include "src/http/git/push/push_history.hpp"
#include "src/http/git/push/receive_pack_keepalive.hpp"

namespace vesk::git::handlers {

namespace asio = boost::asio;
namespace pa = platform::async;
namespace pp = platform::process;
using platform::ErrorKind;
using platform::log::field;
using protocol::GitService;

namespace {

constexpr const char* kTarget = "vesk_quorl::git";
constexpr std::size_t kChunk = 8192;

// Runs beside the output pump, so that git cannot block on a full stderr pipe while its stdout is
// being read. It owns the pipe because it is spawned detached.
asio::awaitable<void> drain_stderr(pp::Pipe pipe, pa::OneshotSender<std::string> tx) {
  auto bytes = co_await read_stderr_to_end(std::move(pipe));
  (void)tx.send(std::move(bytes));
}

// Puts an error in the channel in place of bytes. The result is dropped: when the client is gone
// there is nobody left to tell.
asio::awaitable<void> send_error(const FrameSender& tx, platform::Error error) {
  BodyFrame frame{std::unexpected(std::move(error))};
  (void)co_await tx.send(std::move(frame));
}

// Waits until the handler has fed the request to git and closed its input.
asio::awaitable<void> await_input(ReceivePackOutput& t) {
  // Three endings: no report at all counts as a disconnected client, a reported error is passed on
  // as it is, and a git that stopped reading early is no failure, since its output and exit status
  // still decide the push.
  auto fed = co_await t.input_fed.recv();
  if (!fed) throw BranchFailed(platform::Error("push client disconnected", ErrorKind::Closed));
  if (!*fed) throw BranchFailed(std::move(fed->error()));
  if ((*fed)->git_stopped_reading) VESK_LOG_DEBUG(kTarget, "git receive-pack stopped reading its input early");
}

struct ReaderOutcome {
  bool output_sent = false;
  std::optional<std::string> final_bytes;
  // With a plan: git's report, answered once the ref locks are released.
  std::string git_status;
};

asio::awaitable<ReaderOutcome> read_output(ReceivePackOutput& t) {
  using namespace asio::experimental::awaitable_operators;
  ReaderOutcome outcome;
  // The plain pump watches for a closed response itself, so only the plan's pump needs the race
  // below.
  if (!t.plan) {
    auto plain = co_await pump_receive_pack_stdout_to_channel(t.out, t.tx);
    if (!plain) throw BranchFailed(std::move(plain.error()));
    outcome.output_sent = plain->output_sent;
    outcome.final_bytes = std::move(plain->final_bytes);
    co_return outcome;
  }
  bool sent = false;
  // The pump writes to outcome and sent by reference; both live in this frame, and the operator
  // resumes only after the losing side has been cancelled and has ended. Index 1 means that the
  // response closed first.
  auto raced = co_await (t.plan->pump(t.out, t.tx, outcome.git_status, sent) || response_closed(t.tx));
  if (raced.index() == 1) throw BranchFailed(platform::Error("push output interrupted", ErrorKind::Closed));
  auto& pumped = std::get<0>(raced);
  if (!pumped) {
    // The client gets the actual cause here; the exception carries only the general text.
    co_await send_error(t.tx, pumped.error());
    throw BranchFailed(platform::Error("push output interrupted", ErrorKind::Closed));
  }
  outcome.output_sent = sent;
  co_return outcome;
}

// Lets go of the plan's ref locks, and says when they did not hold.
asio::awaitable<void> release_ref_locks(ReceivePackOutput& t) {
  if (!t.plan) co_return;
  co_await t.plan->release_ref_locks();
  if (t.plan->ref_locks_lost())
    VESK_LOG_WARN(kTarget, "The ref locks of a push did not hold to its end; its refs are refused",
                  field("repository", t.view.string()));
}

asio::awaitable<std::string> collect_stderr(bool running, pa::OneshotReceiver<std::string>& rx) {
  // Without a drainer the sender is still alive in the caller's frame and nobody will use it, so
  // waiting on rx would never end.
  if (!running) co_return std::string();
  auto bytes = co_await rx.recv();
  if (!bytes) co_return std::string();
  co_return std::move(*bytes);
}

// Where git wrote the push's objects.
std::filesystem::path written_objects(const ReceivePackOutput& t) {
  // Only an unstaged push under a lease wrote to the lease's objects path; a staged one, or one
  // without a lease, wrote below the view.
  return t.lease && !t.staged ? t.lease->objects_path : t.view / "objects";
}

// A git that a signal ended; one that could not be waited for may still run.
bool killed(const platform::Result<pp::ExitStatus>& status) { return status && status->signal.has_value(); }

}  // namespace

namespace {

asio::awaitable<platform::Result<PlainPumpOutcome>> pump_plain(pp::Pipe& out, const FrameSender& tx) {
  PlainPumpOutcome outcome;
  std::string held;
  GitMessageFilter messages;
  std::array<char, kChunk> buf;
  while (true) {
    boost::system::error_code ec;
    std::size_t n = co_await out.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Bytes are handled before the error code, so data that arrives together with an error or the
    // end of the stream is not lost.
    if (n > 0) {
      held += messages.feed(std::string(buf.data(), n));
      // From five bytes on there is something to send beyond the four held back: with 9 bytes
      // held, 5 go out and 4 stay. The flush packet can thus be recognised even when it arrives
      // split over two reads.
      if (held.size() >= 5) {
        std::string chunk = held.substr(0, held.size() - 4);
        held.erase(0, held.size() - 4);
        if (!co_await send_body_bytes(tx, std::move(chunk)))
          co_return platform::fail("push output interrupted", ErrorKind::Closed);
        outcome.output_sent = true;
      }
    }
    if (ec == asio::error::eof) {
      // The filter may still be keeping back text; it has to join the held bytes before they are
      // compared with a flush packet.
      held += messages.finish();
      break;
    }
    if (ec) {
      co_await send_error(tx, platform::Error("Failed to read git receive-pack output: " + ec.message(), ErrorKind::Io));
      co_return platform::fail("push output interrupted", ErrorKind::Closed);
    }
  }
  // Only an exact flush packet is kept for the caller; any other remainder goes out now. If git
  // wrote nothing, output_sent stays false, which later permits an ERR pkt-line.
  if (held == "0000") {
    outcome.final_bytes = std::move(held);
  } else if (!held.empty()) {
    if (!co_await send_body_bytes(tx, std::move(held)))
      co_return platform::fail("push output interrupted", ErrorKind::Closed);
    outcome.output_sent = true;
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<platform::Result<PlainPumpOutcome>> pump_receive_pack_stdout_to_channel(pp::Pipe& out,
                                                                                       const FrameSender& tx) {
  using namespace asio::experimental::awaitable_operators;
  // A client that went while git works is seen at once, not at git's next
  // output.
  auto raced = co_await (pump_plain(out, tx) || response_closed(tx));
  if (raced.index() == 1) co_return platform::fail("push output interrupted", ErrorKind::Closed);
  co_return std::move(std::get<0>(raced));
}

namespace {

// Settles the staged push, or retains the tips of `commands` that landed;
// then lets go of the family write lease and the read lock. The promotion
// that follows may take the repository's write lock (a recovery), so it
// runs without the read lock, marked under way instead.
asio::awaitable<void> settle_pushed_history(ReceivePackOutput& t, const std::vector<RefUpdate>& commands) {
  // This must come before the lease is dropped below, since the lease keeps other writers of the
  // family out while the history is settled.
  if (t.staged) {
    co_await settle_staged_push(t.view);
  } else if (t.lease) {
    // Everything is captured by value, so the blocking job refers to nothing in the task.
    auto job = [storage = t.storage, family = t.family, view = t.view, commands] {
      retain_accepted_tips(storage, family, view, commands);
    };
    co_await pa::run_blocking(std::move(job));
  }
  t.lease.reset();
  // The mark is taken from the guard before the guard is reset, so that a deletion request finds
  // one or the other at any moment. Without a processor no promotion follows and no mark is
  // needed.
  if (t.read_guard && t.services->process_new_git_data) t.promoting = std::move(*t.read_guard).promote();
  t.read_guard.reset();
}

// Promotes what the push's objects complete (`pushed`: its new tips).
asio::awaitable<void> promote_pushed(ReceivePackOutput& t, std::set<std::string> pushed) {
  NewGitDataRequest request{t.view, t.git_data_root, std::move(pushed)};
  auto processed = co_await t.services->process_new_git_data(std::move(request));
  // Cleared before the result is looked at, so a failed promotion does not keep a deletion
  // waiting. The failure is only logged: the refs have landed by now.
  t.promoting = {};
  if (!processed) {
    VESK_LOG_WARN(kTarget, "Failed to process newly available git data after push to " + t.identifier + ": " +
                               processed.error());
    co_return;
  }
  if (processed->states_released || processed->prs_released || processed->repos_synced) {
    VESK_LOG_INFO(kTarget, "Processed push for " + t.identifier + ": " + std::to_string(processed->states_released) +
                               " states released, " + std::to_string(processed->prs_released) + " PRs released, " +
                               std::to_string(processed->repos_synced) + " repos synced");
  }
  for (const auto& e : processed->errors)
    VESK_LOG_WARN(kTarget, "Error during post-push processing for " + t.identifier + ": " + e);
}

// A push whose input or output broke off: git is stopped, or finishes on
// its own. One that git completed is settled and promoted as any landed
// push; only its answer is lost.
asio::awaitable<void> finish_cut_push(ReceivePackOutput& t, BranchFailure failure,
                                      pa::OneshotReceiver<std::string>& stderr_rx, bool stderr_running) {
  const metrics::Metrics* m = t.metrics ? &*t.metrics : nullptr;
  // What git was given to do: a ref the plan answered itself (already where
  // the push sends it) holds whatever git did, and says nothing of whether
  // git finished.
  std::vector<RefUpdate> given = t.commands;
  if (t.plan)
    std::erase_if(given, [&](const RefUpdate& u) {
      // If main was already applied and dev is new, only dev stays in `given`, and git's
      // completion is judged by dev alone.
      return std::any_of(t.plan->commands().begin(), t.plan->commands().end(),
                         [&](const auto& c) { return c.already_applied && c.ref_name == u.ref_name; });
    });
  auto cut = co_await end_cut_push(t.child, t.out, failure.input_ended, t.quarantine, t.view, given, kTarget);
  (void)co_await collect_stderr(stderr_running, stderr_rx);
  co_await release_ref_locks(t);
  // Leftovers are cleared only if a signal ended git, or if the plan's lock-holding git was
  // killed.
  if (killed(cut.status) || (t.plan && t.plan->lock_git_killed()))
    co_await remove_killed_git_leftovers(t.lease.has_value(), t.view, written_objects(t), kTarget);
  VESK_LOG_DEBUG(kTarget, "Git receive-pack stopped: " + failure.error.display(), field("repository", t.view.string()));
  if (!cut.completed() && t.plan && t.plan->ref_locks_lost()) {
    // The push was stopped before its end because its locks did not hold:
    // the client, still there, hears why for each ref.
    record_git_operation(m, "push", "error");
    (void)co_await send_body_bytes(t.tx, t.plan->response(""));
    co_return;
  }
  co_await send_error(t.tx, std::move(failure.error));
  // An incomplete push is neither settled nor promoted; the lease and the read lock go when the
  // task is destroyed.
  if (!cut.completed()) {
    record_git_operation(m, "push", "error");
    co_return;
  }
  VESK_LOG_INFO(kTarget, "Git receive-pack completed a push whose client went away",
                field("repository", t.view.string()), field("identifier", t.identifier));
  // Settling and promotion use the commands found to have landed, not everything the client asked
  // for.
  co_await settle_pushed_history(t, cut.landed);
  if (t.services->process_new_git_data) co_await promote_pushed(t, pushed_commit_set(cut.landed));
  record_git_operation(m, "push", "success");
}

}  // namespace

asio::awaitable<void> stream_receive_pack_output(std::unique_ptr<ReceivePackOutput> task) {
  // The reference stays valid to the end because the owning pointer lives in this coroutine's
  // frame.
  ReceivePackOutput& t = *task;
  auto ex = co_await asio::this_coro::executor;
  const metrics::Metrics* m = t.metrics ? &*t.metrics : nullptr;

  auto [etx, erx] = pa::oneshot<std::string>();
  const bool stderr_running = t.err.has_value();
  if (stderr_running) asio::co_spawn(ex, drain_stderr(std::move(*t.err), std::move(etx)), asio::detached);

  // Both have to run at once: git may write output before it has read all its input, and could
  // block on a full pipe if nobody were reading.
  auto ran = co_await run_push_branches(await_input(t), read_output(t));
  if (!ran) {
    co_await finish_cut_push(t, std::move(ran.error()), erx, stderr_running);
    co_return;
  }
  ReaderOutcome outcome = std::move(*ran);

  auto status = co_await t.child.wait();
  if (!status) {
    co_await send_error(t.tx, status.error());
    t.read_guard.reset();
    record_git_operation(m, "push", "error");
    co_return;
  }
  co_await end_push_quarantine(t.quarantine, status->signal.has_value(), kTarget);
  co_await release_ref_locks(t);
  if (killed(status) || (t.plan && t.plan->lock_git_killed()))
    co_await remove_killed_git_leftovers(t.lease.has_value(), t.view, written_objects(t), kTarget);
  // Built only after the locks were released, because a loss of the locks turns into refusals in
  // this answer. With a plan, final_bytes is therefore set from here on.
  if (t.plan) outcome.final_bytes = t.plan->response(outcome.git_status);

  std::string err_raw = co_await collect_stderr(stderr_running, erx);
  const std::string err_text = lossy_utf8(err_raw);

  if (!status->success()) {
    record_git_operation(m, "push", "error");
    // With a plan, a failed git breaks the response with an error, and the rebuilt report is not
    // sent.
    if (t.plan) {
      VESK_LOG_ERROR(kTarget, "Git receive-pack failed with " + status->describe() + ": " + err_text);
      co_await send_error(t.tx, platform::Error("git receive-pack failed with " + status->describe()));
      co_return;
    }
    bool output_sent = outcome.output_sent;
    // A held flush counts as output too: a git that fails after writing just 0000 gets its flush
    // forwarded and no ERR pkt-line after it.
    if (outcome.final_bytes) {
      (void)co_await send_body_bytes(t.tx, std::move(*outcome.final_bytes));
      output_sent = true;
    }
    t.read_guard.reset();
    const std::string trimmed(trim_whitespace(err_text));
    std::string message;
    if (status->code == 128 && !err_raw.empty()) {
      VESK_LOG_WARN(kTarget, "Git receive-pack protocol error (returning ERR pkt-line): " + err_text);
      message = err_text;
    } else {
      VESK_LOG_ERROR(kTarget, "Git receive-pack failed: " + err_text);
      // The trimmed text only tests for blank stderr; the message keeps git's text whole. A stderr
      // of one newline with exit code 1 gives the generic message.
      message = trimmed.empty() ? "git receive-pack failed with code " + debug_exit_code(status->code) : err_text;
    }
    // Once bytes have gone out, an ERR pkt-line would land in the middle of git's own output, so
    // the failure is then only logged and counted.
    if (!output_sent) (void)co_await send_body_bytes(t.tx, err_pktline_frame(GitService::ReceivePack, message, t.request_body));
    co_return;
  }

  VESK_LOG_DEBUG(kTarget, "Git receive-pack stream completed successfully", field("repository", t.view.string()));
  // Runs even when the plan counts the push as failed, and so comes before that check; promotion
  // is skipped in that case.
  co_await settle_pushed_history(t, t.commands);

  if (t.plan && t.plan->push_failed()) {
    record_git_operation(m, "push", "error");
    if (outcome.final_bytes) (void)co_await send_body_bytes(t.tx, std::move(*outcome.final_bytes));
    co_return;
  }

  std::optional<ReceivePackKeepalive> keepalive;
  // Needs an answer still to come and a client that reads side-band channels; without side-band, a
  // channel 2 line would be taken for part of the report.
  if (outcome.final_bytes && client_negotiated_sideband_64k(t.request_body))
    keepalive.emplace(ReceivePackKeepalive::spawn(ex, t.tx, t.services->keepalive_period));
  if (t.services->process_new_git_data) co_await promote_pushed(t, std::move(t.pushed_commits));
  // Must finish before the final bytes are sent, or a progress line could follow the packet that
  // closes the response.
  if (keepalive) co_await keepalive->stop();

  // Having nothing left to send counts as sent. If the last send fails, the push is counted as an
  // error although its refs have landed and been promoted.
  bool sent = true;
  if (outcome.final_bytes && !outcome.final_bytes->empty()) {
    auto r = co_await send_body_bytes(t.tx, std::move(*outcome.final_bytes));
    sent = r.has_value();
  }
  record_git_operation(m, "push", sent ? "success" : "error");
}

}  // namespace vesk::git::handlers
