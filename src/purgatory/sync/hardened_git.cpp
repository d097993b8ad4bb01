/*
 * Builds git commands that carry their own protocol, proxy and credential settings, and runs one
 * of them from budget admission to a captured result. The runner spawns the child, starts a
 * detached drain for each output pipe, then polls for the exit while a watchdog measures how long
 * both pipes have been quiet. Runner and drains share one GitOutputActivity: the drains write the
 * byte counts and the time of the last output, the runner reads them for logging, the inactivity
 * test and the truncation flags. The captured text arrives over two oneshots, received only after
 * the child's exit status is known.
 */
#include "src/purgatory/sync/hardened_git.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <errno.h>
#include <signal.h>

#include <algorithm>

#include "platform/async/oneshot.hpp"
#include "platform/async/timer.hpp"
#include "platform/base/log.hpp"
#include "platform/process/run.hpp"
#include "platform/process/spawn.hpp"
#include "src/metrics/lifecycle.hpp"

namespace vesk::purgatory::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
using platform::process::Pipe;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::purgatory::sync::context";

// Milliseconds since `since`, held at 0 before the cast, because a negative count turned into an
// unsigned one would look like an enormous age.
std::uint64_t elapsed_ms(SteadyClock::time_point since) {
  auto d = SteadyClock::now() - since;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// Coroutine body of one detached drain. Its parameters are taken by value so that the frame owns
// the pipe, the counters and the sender, and can outlive a runner that returned early. In that
// case nobody receives the result, which is why the outcome of the send is ignored.
asio::awaitable<void> drain_into(Pipe pipe, std::size_t bound, bool is_stdout,
                                 std::shared_ptr<GitOutputActivity> activity, SteadyClock::time_point started,
                                 platform::async::OneshotSender<platform::Result<std::string>> tx) {
  auto r = co_await drain_git_stream(std::move(pipe), bound, is_stdout, std::move(activity), started);
  (void)tx.send(std::move(r));
}

}  // namespace

std::string_view fetch_role_label(FetchRole role) {
  switch (role) {
    case FetchRole::Primary:
      return "primary";
    case FetchRole::Hedge:
      return "hedge";
    case FetchRole::Integrity:
      return "integrity";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "primary";
}

asio::awaitable<platform::Result<std::string>> drain_git_stream(Pipe pipe, std::size_t capture_limit, bool is_stdout,
                                                                std::shared_ptr<GitOutputActivity> activity,
                                                                SteadyClock::time_point started) {
  std::string kept;
  char buf[kDrainChunk];
  // The loop goes on reading after `kept` is full. If it stopped there, the pipe would fill up and
  // git would block on its next write.
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      // Stored for output on either pipe, so a command that writes only progress to stderr still
      // counts as active. Relaxed order is enough because the watchdog needs just a recent number,
      // not other data published with it.
      activity->last_output_ms.store(elapsed_ms(started), std::memory_order_relaxed);
      (is_stdout ? activity->stdout_bytes : activity->stderr_bytes).fetch_add(n, std::memory_order_relaxed);
      // The last chunk that fits is cut. With a limit of 10000, a first read of 8192 bytes is kept
      // whole, a second one adds 1808, and later ones are only counted.
      if (kept.size() < capture_limit) kept.append(buf, std::min(n, capture_limit - kept.size()));
    }
    // Looked at after the bytes were handled, so data delivered together with an end or an error
    // is still counted.
    if (ec == asio::error::eof) break;
    // Any other error gives up the text kept so far; the caller gets the message alone, though the
    // counters in `activity` keep their values.
    if (ec) co_return platform::fail("read git " + std::string(is_stdout ? "stdout" : "stderr") + ": " + ec.message(),
                                     platform::ErrorKind::Io);
  }
  co_return kept;
}

// Order matters in the argument list: git accepts `-c name=value` only before the subcommand, so
// the fixed settings come first, the optional ones next and the caller's `args`, starting with the
// subcommand, last.
platform::process::Command hardened_git_command(const std::filesystem::path& working_directory,
                                                const HardenedGitOptions& options, std::vector<std::string> args) {
  platform::process::Command cmd("git");
  // fetch.unpackLimit=1: a fetch keeps what it receives as one pack, which
  // index-pack moves in place only once it is whole, instead of writing
  // loose objects as they arrive (a commit and its tree before the blobs).
  cmd.args = {"-c", "http.followRedirects=false", "-c", "http.proxy=", "-c", "credential.helper=",
              "-c", "fetch.unpackLimit=1"};
  if (options.negotiation_algorithm) {
    cmd.args.push_back("-c");
    cmd.args.push_back("fetch.negotiationAlgorithm=" + *options.negotiation_algorithm);
  }
  if (options.resolve_entry) {
    cmd.args.push_back("-c");
    // Gives git's HTTP library the addresses for this host and port, so the connection uses them
    // instead of a fresh DNS lookup.
    cmd.args.push_back("http.curloptResolve=" + *options.resolve_entry);
  }
  for (auto& a : args) cmd.args.push_back(std::move(a));

  // Git refuses every transport not in this list, so an ssh, file or ext URL fails instead of
  // running its helper.
  cmd.env("GIT_ALLOW_PROTOCOL", "http:https");
  // Without a terminal prompt, a server that asks for a login makes the command fail at once
  // rather than wait for an answer that cannot come.
  cmd.env("GIT_TERMINAL_PROMPT", "0");
  // Keeps git's messages untranslated, since run_budgeted_git_command passes the stderr text to
  // is_rate_limit_error.
  cmd.env("LC_ALL", "C");
  if (options.object_directory) cmd.env("GIT_OBJECT_DIRECTORY", options.object_directory->string());
  if (options.authorization) {
    // git reads these like "-c" options, but they stay out of /proc/<pid>/cmdline.
    cmd.env("GIT_CONFIG_COUNT", "1");
    // The count above has to equal the number of KEY_n/VALUE_n pairs, numbered from 0; a second
    // setting needs a count of 2 and the suffix _1.
    cmd.env("GIT_CONFIG_KEY_0", "http.extraHeader");
    cmd.env("GIT_CONFIG_VALUE_0", "Authorization: " + *options.authorization);
  }
  // Proxy variables inherited from the server's environment would otherwise reach git and its HTTP
  // library.
  cmd.env_remove = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                    "all_proxy",  "ALL_PROXY",  "GIT_PROXY_COMMAND"};
  cmd.stdin_mode = platform::process::Stdio::Null;
  cmd.stdout_mode = platform::process::Stdio::Pipe;
  cmd.stderr_mode = platform::process::Stdio::Pipe;
  cmd.cwd = working_directory;
  cmd.new_process_group = true;
  return cmd;
}

// An error means the command was deferred, could not be started or could not be followed to its
// end. A failing exit status or a stall is still a value, so callers must check `status` and
// `stalled`. `budget`, `reservation` and the characters behind `operation` are not copied and must
// stay valid until the coroutine ends.
asio::awaitable<GitResult<ObservedGitOutput>> run_budgeted_git_command(GitCommandBudget& budget,
                                                                       GitCommandReservation* reservation,
                                                                       std::string domain, std::string_view operation,
                                                                       FetchRole role,
                                                                       platform::process::Command command,
                                                                       GitWatchdogTimings timings) {
  const std::string_view role_label = fetch_role_label(role);

  // 1. Admission.
  bool speculative = operation == kOpFetchResidual && role != FetchRole::Integrity;
  // A given reservation decides alone, and `speculative` then plays no part. Otherwise the flag
  // goes to the budget: fetch_residual as Hedge is speculative, fetch_residual as Integrity is
  // not, and ls_remote never is.
  BudgetAdmission admission =
      reservation ? reservation->admit() : budget.admit_at(domain, speculative, BudgetClock::now());
  // This return comes before the subprocess metric is started, so a deferral is recorded as
  // deferred and not as a failed run.
  if (!admission) {
    std::string reason(admission.error());
    metrics::record_purgatory_git_deferred(operation, reason);
    VESK_LOG_DEBUG(kTarget, "Outbound Git command deferred", lg::field("domain", domain),
                   lg::field("operation", operation), lg::field("reason", reason));

    GitBudgetDeferred deferred{budget.retry_after(domain), std::move(reason)};
    co_return std::unexpected(GitCommandError::from_deferral(std::move(deferred)));
  }

  // 2.-3. Start in a process group of its own.
  auto guard_metrics = metrics::start_purgatory_git_subprocess(operation, role_label);
  const auto started = SteadyClock::now();
  auto activity = std::make_shared<GitOutputActivity>();
  // Shared exit for everything that goes wrong after admission: it marks the metric and leaves
  // `deferred` empty, which lets the caller tell a broken run from one worth waiting out.
  auto fail_run = [&](platform::Error e) -> GitResult<ObservedGitOutput> {
    guard_metrics.set_outcome("failure");
    return std::unexpected(GitCommandError{std::move(e), std::nullopt});
  };

  // Set whatever the caller passed in, because the steps below depend on it: signal_group needs a
  // group of its own, and the drains need both pipes.
  command.new_process_group = true;
  command.stdout_mode = platform::process::Stdio::Pipe;
  command.stderr_mode = platform::process::Stdio::Pipe;
  auto ex = co_await asio::this_coro::executor;
  auto spawned = platform::process::Child::spawn(ex, command);
  if (!spawned) co_return fail_run(std::move(spawned).error());
  platform::process::Child child = std::move(*spawned);
  if (child.pid() <= 0) co_return fail_run(platform::Error("git " + std::string(operation) + " child had no process id"));
  auto out_pipe = child.take_stdout();
  if (!out_pipe) co_return fail_run(platform::Error("git " + std::string(operation) + " stdout was not piped"));
  auto err_pipe = child.take_stderr();
  if (!err_pipe) co_return fail_run(platform::Error("git " + std::string(operation) + " stderr was not piped"));

  // 4. The drains, as tasks of their own so that a full pipe never stalls git.
  std::size_t out_bound = operation == kOpLsRemote ? kListingCaptureBound : kStdoutCaptureBound;
  auto [out_tx, out_rx] = platform::async::oneshot<platform::Result<std::string>>();
  auto [err_tx, err_rx] = platform::async::oneshot<platform::Result<std::string>>();
  asio::co_spawn(ex, drain_into(std::move(*out_pipe), out_bound, true, activity, started, std::move(out_tx)),
                 asio::detached);
  asio::co_spawn(ex, drain_into(std::move(*err_pipe), kStderrCaptureBound, false, activity, started, std::move(err_tx)),
                 asio::detached);

  // 5.-6. Wait for the exit, logging progress and stopping a silent group.
  auto fields = [&](std::uint64_t elapsed, std::uint64_t quiet) {
    // The counters are loaded at each call, so every log line shows the current totals. The
    // seconds are cut, not rounded: 1999 ms is logged as 1.
    return std::vector<lg::Field>{lg::field("domain", domain),
                                  lg::field("operation", operation),
                                  lg::field("role", role_label),
                                  lg::field("elapsed_secs", elapsed / 1000),
                                  lg::field("quiet_secs", quiet / 1000),
                                  lg::field("stdout_bytes", activity->stdout_bytes.load()),
                                  lg::field("stderr_bytes", activity->stderr_bytes.load())};
  };
  auto quiet_ms = [&](std::uint64_t elapsed) {
    // The value starts at 0, so a command that never printed counts as quiet since its start. A
    // drain may store a newer time after `elapsed` was taken; with elapsed 5000 and last 5003 the
    // answer is 0 instead of a wrapped number.
    std::uint64_t last = activity->last_output_ms.load(std::memory_order_relaxed);
    return elapsed > last ? elapsed - last : 0;
  };
  // The quiet time is checked once per tick, so a stall is noticed up to about a tick late. With
  // the defaults, output that ends at 10.4 s reaches 300 s of silence at 310.4 s and is caught by
  // the check at 311 s.
  const auto tick = std::min<std::chrono::milliseconds>(timings.inactivity_timeout, std::chrono::seconds(1));
  // The default timings give progress lines at about 60 s, 360 s and 660 s.
  auto next_progress = started + timings.first_progress;
  auto next_watchdog = started;
  bool stalled = false;
  platform::process::ExitStatus status;
  // The exit is polled: racing the child's wait against a timer with `||`
  // is not safe on a multi-threaded executor. A cancelled sleep throws, and
  // the child's destructor then kills its group.
  constexpr auto kExitPoll = std::chrono::milliseconds(20);
  bool exited = false;
  for (;;) {
    // Sleeps until whichever comes first, the next progress line or the next watchdog check,
    // polling for the exit on the way.
    const auto until = std::min(next_progress, next_watchdog);
    while (SteadyClock::now() < until) {
      auto polled = child.try_wait();
      if (!polled) co_return fail_run(std::move(polled).error());
      if (*polled) {
        status = **polled;
        exited = true;
        break;
      }
      const auto left = until - SteadyClock::now();
      // Cut to the time left, so that with 5 ms to go the poll does not overshoot the deadline by
      // 15 ms.
      co_await platform::async::sleep_for(std::min<SteadyClock::duration>(kExitPoll, left));
    }
    if (exited) break;
    auto now = SteadyClock::now();
    std::uint64_t elapsed = elapsed_ms(started);
    if (now >= next_progress) {
      auto f = fields(elapsed, quiet_ms(elapsed));
      lg::write(lg::Level::Warn, kTarget, "Outbound purgatory Git subprocess remains active", f);
      next_progress += timings.progress_interval;
    }
    // Woken for the progress line only; the watchdog's own time has not come yet.
    if (now < next_watchdog) continue;
    next_watchdog += tick;
    std::uint64_t quiet = quiet_ms(elapsed);
    if (quiet < static_cast<std::uint64_t>(timings.inactivity_timeout.count())) continue;

    stalled = true;
    auto f = fields(elapsed, quiet);
    lg::write(lg::Level::Warn, kTarget, "Terminating inactive outbound purgatory Git process group", f);
    // SIGTERM first lets git remove its lock and temporary files. The grace period is slept in
    // full, without polling for an earlier exit, and SIGKILL then ends whatever in the group
    // ignored the first signal.
    if (auto r = child.signal_group(SIGTERM); !r) co_return fail_run(std::move(r).error());
    co_await platform::async::sleep_for(timings.termination_grace);
    VESK_LOG_WARN(kTarget, "Completing inactive outbound purgatory Git process-group cleanup",
                  lg::field("domain", domain), lg::field("operation", operation), lg::field("role", role_label));
    if (auto r = child.signal_group(SIGKILL); !r) co_return fail_run(std::move(r).error());
    auto waited = co_await child.wait();
    if (!waited) co_return fail_run(std::move(waited).error());
    status = *waited;
    break;
  }

  // 7. Exited, and nothing of its group runs any more when it did not end
  // well (Child::wait).
  auto out = co_await out_rx.recv();
  // Two layers of result: the outer one belongs to the oneshot, the inner one to drain_git_stream.
  // Receiving stdout first does not hold up stderr, whose drain runs as its own task.
  if (!out) co_return fail_run(std::move(out).error());
  if (!*out) co_return fail_run(std::move(*out).error());
  auto err = co_await err_rx.recv();
  if (!err) co_return fail_run(std::move(err).error());
  if (!*err) co_return fail_run(std::move(*err).error());

  // 8.-11.
  ObservedGitOutput result;
  result.status = status;
  result.stdout_data = std::move(**out);
  result.stderr_data = std::move(**err);
  // Read after both drains delivered their text, so no more bytes can be added.
  result.stdout_total = activity->stdout_bytes.load();
  result.stderr_total = activity->stderr_bytes.load();
  // With the 1 MiB bound, 1500000 bytes on stdout leave 1048576 kept and set the flag; output of
  // exactly the bound does not.
  result.stdout_truncated = result.stdout_total > result.stdout_data.size();
  result.stderr_truncated = result.stderr_total > result.stderr_data.size();
  result.stalled = stalled;
  metrics::record_purgatory_git_subprocess_output(operation, role_label, "stdout", result.stdout_total);
  metrics::record_purgatory_git_subprocess_output(operation, role_label, "stderr", result.stderr_total);

  // Only a failed command is examined, so a success whose stderr happens to contain matching words
  // does not put the domain on cooldown.
  bool rate_limited = !status.success() && is_rate_limit_error(platform::process::lossy_utf8(result.stderr_data));
  // A stall takes precedence in the metric, whatever the exit status. A stalled command whose
  // stderr matches a rate limit is reported as stalled, yet still starts the cooldown below.
  if (stalled) {
    guard_metrics.set_outcome("stalled");
  } else if (!status.success()) {
    guard_metrics.set_outcome(rate_limited ? "rate_limited" : "failure");
  } else {
    guard_metrics.set_outcome("success");
  }
  if (rate_limited) {
    // Told to the budget even when a reservation admitted the command, so later commands for the
    // domain are affected too.
    budget.rate_limited(domain);
    VESK_LOG_WARN(kTarget, "Git server rate limited outbound requests; deferring this domain",
                  lg::field("domain", domain), lg::field("operation", operation), lg::field("role", role_label),
                  lg::field("cooldown_secs", kRateLimitCooldown.count()));
  }
  co_return result;
}

}  // namespace vesk::purgatory::sync
