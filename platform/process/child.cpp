#include "platform/process/child.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "platform/async/runtime.hpp"
#include "platform/process/ending.hpp"
#include "platform/process/pidfd.hpp"
#include "platform/process/spawn.hpp"

namespace platform::process {

namespace {

ExitStatus blocking_waitpid(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return ExitStatus{};
  }
  return ExitStatus::from_wait_status(st);
}

}  // namespace

// How the child ended, shared with a job that finishes it on the blocking
// pool (which may outlive the Child and its executor: it holds nothing
// bound to the executor).
struct ChildExit {
  pid_t pid = -1;
  bool own_group = false;
  mutable std::mutex mu;
  // Reaped, and the rest of its group ended first.
  std::optional<ExitStatus> status;  // guarded by mu
  // A job on the blocking pool ends the rest of the group, then reaps.
  bool ending = false;  // guarded by mu

  enum class Step { Running, Reaped, NeedsEnding };

  // Reaps the child if it has ended, never blocking: a child that leads a
  // group and did not end well is left for finish_blocking (ending is set).
  Result<Step> step() {
    std::lock_guard lock(mu);
    if (status) return Step::Reaped;
    if (ending) return Step::Running;
    VESK_TRY(auto exited, exit_of_unreaped(pid, false));
    if (!exited) return Step::Running;
    if (own_group) {
      if (!exited->success()) {
        ending = true;
        return Step::NeedsEnding;
      }
      (void)end_rest_of_group(pid, *exited, kGroupEndWithin);  // only signals
    }
    (void)blocking_waitpid(pid);  // it has ended: returns at once
    status = *exited;
    return Step::Reaped;
  }

  // Waits for the exit, ends the rest of the group, reaps. Blocking.
  void finish_blocking() {
    const ExitStatus st = end_whole(pid, own_group);
    // Reaped under the lock: a signal sent meanwhile reaches this child,
    // never a process that got its pid again.
    std::lock_guard lock(mu);
    (void)blocking_waitpid(pid);
    status = st;
    ending = false;
  }

  std::optional<ExitStatus> reaped_status() const {
    std::lock_guard lock(mu);
    return status;
  }
  bool is_ending() const {
    std::lock_guard lock(mu);
    return ending;
  }
};

namespace {

// Finishes the child on the blocking pool.
void finish_later(std::shared_ptr<ChildExit> e) {
  asio::post(platform::async::blocking_pool(), [e = std::move(e)] { e->finish_blocking(); });
}

}  // namespace

struct Child::State {
  asio::any_io_executor ex;
  std::shared_ptr<ChildExit> exit = std::make_shared<ChildExit>();
  std::optional<Pipe> pidfd;
  std::optional<Pipe> in, out, err;
};

Child::Child(std::unique_ptr<State> s) : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child dying(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

Result<Child> Child::spawn(asio::any_io_executor ex, const Command& cmd) {
  VESK_TRY(auto raw, process::spawn(cmd));
  auto s = std::make_unique<State>();
  s->ex = ex;
  s->exit->pid = raw.pid;
  s->exit->own_group = raw.own_process_group;
  if (raw.pidfd) s->pidfd.emplace(ex, raw.pidfd.release());
  if (raw.stdin_fd) s->in.emplace(ex, raw.stdin_fd.release());
  if (raw.stdout_fd) s->out.emplace(ex, raw.stdout_fd.release());
  if (raw.stderr_fd) s->err.emplace(ex, raw.stderr_fd.release());
  return Child(std::move(s));
}

Child::~Child() {
  if (!s_) return;
  ChildExit& e = *s_->exit;
  {
    std::lock_guard lock(e.mu);
    if (e.status || e.ending) return;
    // Not reaped: the group id is still the child's.
    if (e.own_group) ::kill(-e.pid, SIGKILL);
  }
  (void)signal(SIGKILL);
  auto r = e.step();
  if (r && *r == ChildExit::Step::Reaped) return;
  if (r && *r == ChildExit::Step::Running) {
    std::lock_guard lock(e.mu);
    e.ending = true;
  }
  // Not gone yet (the kernel is still tearing it down), or its group is
  // still to end: finished off this thread, so that neither an I/O thread
  // blocks nor a zombie stays.
  finish_later(s_->exit);
}

void reap_later(int pid, UniqueFd hold) {
  auto job = [pid, hold = std::make_shared<UniqueFd>(std::move(hold))] {
    (void)blocking_waitpid(pid);
    hold->reset();
  };
  asio::post(platform::async::blocking_pool(), std::move(job));
}

int Child::pid() const { return s_->exit->pid; }
bool Child::own_process_group() const { return s_->exit->own_group; }

std::optional<Pipe> Child::take_stdin() { return std::exchange(s_->in, std::nullopt); }
std::optional<Pipe> Child::take_stdout() { return std::exchange(s_->out, std::nullopt); }
std::optional<Pipe> Child::take_stderr() { return std::exchange(s_->err, std::nullopt); }

bool Child::reaped() const { return s_->exit->reaped_status().has_value(); }

Result<std::optional<ExitStatus>> Child::try_wait() {
  VESK_TRY(auto step, s_->exit->step());
  if (step == ChildExit::Step::NeedsEnding) finish_later(s_->exit);
  return s_->exit->reaped_status();
}

asio::awaitable<Result<ExitStatus>> Child::wait() {
  constexpr auto kEndingPoll = std::chrono::milliseconds(20);
  for (;;) {
    auto r = s_->exit->step();
    if (!r) co_return fail(std::move(r).error());
    if (*r == ChildExit::Step::Reaped) co_return *s_->exit->reaped_status();
    if (*r == ChildExit::Step::NeedsEnding) {
      auto finish_job = [e = s_->exit] { e->finish_blocking(); };
      co_await platform::async::run_blocking(std::move(finish_job));
      continue;
    }
    if (s_->exit->is_ending()) {
      // A job that try_wait started ends the group: the exit was seen.
      asio::steady_timer timer(co_await asio::this_coro::executor, kEndingPoll);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return fail("wait for child cancelled", ErrorKind::Cancelled);
      continue;
    }
    if (!s_->pidfd) {
      // No pidfd on this kernel: wait on the blocking pool instead.
      auto exit_job = [pid = s_->exit->pid] { return exit_of_unreaped(pid, true); };
      auto seen = co_await platform::async::run_blocking(std::move(exit_job));
      if (!seen) co_return fail(std::move(seen).error());
      continue;
    }
    boost::system::error_code ec;
    co_await s_->pidfd->async_wait(Pipe::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return fail("wait for child cancelled", ErrorKind::Cancelled);
    if (ec) co_return fail("wait for child: " + ec.message(), ErrorKind::Io);
  }
}

Result<void> Child::signal(int sig) {
  ChildExit& e = *s_->exit;
  std::lock_guard lock(e.mu);
  if (e.status) return {};
  int rc = s_->pidfd ? send_pidfd_signal(s_->pidfd->native_handle(), sig) : ::kill(e.pid, sig);
  if (rc != 0 && errno != ESRCH)
    return fail("signal child " + std::to_string(e.pid) + ": " + system_error_text(errno), ErrorKind::Io);
  return {};
}

Result<void> Child::signal_group(int sig) {
  ChildExit& e = *s_->exit;
  if (!e.own_group)
    return fail("child " + std::to_string(e.pid) + " has no process group of its own", ErrorKind::InvalidInput);
  std::lock_guard lock(e.mu);
  // Once the child is reaped its group has ended, and the id may name
  // another group some day.
  if (e.status) return {};
  if (::kill(-e.pid, sig) != 0 && errno != ESRCH)
    return fail("signal process group " + std::to_string(e.pid) + ": " + system_error_text(errno), ErrorKind::Io);
  return {};
}

Result<void> Child::kill(int sig) { return s_->exit->own_group ? signal_group(sig) : signal(sig); }

namespace {

asio::awaitable<Result<std::string>> read_optional(std::optional<Pipe> p) {
  if (!p) co_return std::string();
  co_return co_await read_to_end(*p);
}

asio::awaitable<Result<void>> feed_optional(std::optional<Pipe> p, std::optional<std::string> input) {
  if (!p) co_return Result<void>{};
  if (!input) {
    p->close();
    co_return Result<void>{};
  }
  auto r = co_await write_all_and_close(*p, *input);
  // A child that stops reading its input early is not a failure of the run.
  if (!r && r.error().kind() == ErrorKind::Closed) co_return Result<void>{};
  co_return r;
}

}  // namespace

asio::awaitable<Result<Output>> Child::output(std::optional<std::string> input) {
  using namespace asio::experimental::awaitable_operators;
  if (input && !s_->in)
    co_return fail("standard input of the child is not a pipe", ErrorKind::InvalidInput);
  // The three branches and the group that joins them run on a strand of
  // their own: the group's bookkeeping is not safe on a multi-threaded
  // executor.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto [w, o, e] = co_await asio::co_spawn(
      strand,
      [](std::optional<Pipe> in, std::optional<Pipe> out, std::optional<Pipe> err,
         std::optional<std::string> data) -> asio::awaitable<std::tuple<Result<void>, Result<std::string>, Result<std::string>>> {
        co_return co_await (feed_optional(std::move(in), std::move(data)) && read_optional(std::move(out)) &&
                            read_optional(std::move(err)));
      }(take_stdin(), take_stdout(), take_stderr(), std::move(input)),
      asio::use_awaitable);
  auto status = co_await wait();
  if (!status) co_return fail(std::move(status).error());
  if (!w) co_return fail(std::move(w).error());
  if (!o) co_return fail(std::move(o).error());
  if (!e) co_return fail(std::move(e).error());
  co_return Output{*status, std::move(*o), std::move(*e)};
}

asio::awaitable<Result<std::string>> read_to_end(Pipe& pipe, std::size_t keep) {
  std::string out;
  char buf[65536];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0 && out.size() < keep) out.append(buf, std::min(n, keep - out.size()));
    if (ec == asio::error::eof) break;
    if (ec == asio::error::operation_aborted) co_return fail("read from child cancelled", ErrorKind::Cancelled);
    if (ec) co_return fail("read from child: " + ec.message(), ErrorKind::Io);
  }
  co_return out;
}

asio::awaitable<Result<void>> write_all_and_close(Pipe& pipe, std::string_view data) {
  boost::system::error_code ec;
  co_await asio::async_write(pipe, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  boost::system::error_code ignored;
  pipe.close(ignored);
  if (ec == asio::error::broken_pipe) co_return fail("child closed its standard input", ErrorKind::Closed);
  if (ec == asio::error::operation_aborted) co_return fail("write to child cancelled", ErrorKind::Cancelled);
  if (ec) co_return fail("write to child: " + ec.message(), ErrorKind::Io);
  co_return Result<void>{};
}

asio::awaitable<Result<ExitStatus>> wait_or_kill(Child& child, std::chrono::milliseconds grace) {
  // The exit is polled through the grace period: racing the wait against a
  // timer with `||` is not safe on a multi-threaded executor.
  constexpr auto kExitPoll = std::chrono::milliseconds(20);
  const auto until = std::chrono::steady_clock::now() + grace;
  for (;;) {
    auto polled = child.try_wait();
    if (!polled) co_return fail(std::move(polled).error());
    if (*polled) co_return **polled;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::min(kExitPoll, left));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // cancelled: no more grace
  }
  VESK_CO_TRY_VOID(child.kill(SIGKILL));
  co_return co_await child.wait();
}

asio::awaitable<Result<ExitStatus>> terminate(Child& child, std::chrono::milliseconds grace) {
  if (auto r = child.try_wait(); r && *r) co_return **r;
  VESK_CO_TRY_VOID(child.kill(SIGTERM));
  co_return co_await wait_or_kill(child, grace);
}

}  // namespace platform::process
