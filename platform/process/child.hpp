#pragma once
// A running child for coroutines: its pipes as Asio descriptors, an exit wait
// that never blocks an I/O thread (the pidfd becomes readable when the child
// ends), signals to the child or its group, and an owner that kills and reaps
// the child when it goes away before the child was waited for.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/process/command.hpp"
#include "platform/process/exit_status.hpp"
#include "platform/process/run.hpp"
#include "platform/process/unique_fd.hpp"

namespace platform::process {

namespace asio = boost::asio;
using Pipe = asio::posix::stream_descriptor;

class Child {
 public:
  // Starts `cmd`; the pipes are bound to `ex`. Errors are start failures.
  static Result<Child> spawn(asio::any_io_executor ex, const Command& cmd);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child not yet reaped is killed (its whole group when it has one) and
  // reaped without blocking the caller.
  ~Child();


  int pid() const;
  bool own_process_group() const;

  // Each pipe can be taken once (nothing when that stream is not a pipe), to
  // hand to a reader or writer task. Closing the stdin pipe gives the child
  // end of file.
  std::optional<Pipe> take_stdin();
  std::optional<Pipe> take_stdout();
  std::optional<Pipe> take_stderr();

  // Waits for the exit and reaps the child; later calls give the same status.
  // A child that leads its own group ends as a whole: once it has ended,
  // what is left of its group gets SIGKILL while the child is not reaped
  // yet (the group id is still its), and when it did not end well the wait
  // returns only once every member has gone; so whatever cleans up after
  // the child finds nothing of it running, however it ended.
  // Only one wait at a time; the Child must outlive it.
  asio::awaitable<Result<ExitStatus>> wait();
  // The status when the child has ended (reaping it; its group ended as
  // for wait, off this thread), else nothing.
  Result<std::optional<ExitStatus>> try_wait();
  bool reaped() const;

  // A signal to the child itself. Once reaped this does nothing.
  Result<void> signal(int sig);
  // A signal to the child's process group (its own group only); reaches what
  // the child started too. Once the child is reaped this does nothing.
  Result<void> signal_group(int sig);
  // The group when it has one, else the child: the usual way to stop it.
  Result<void> kill(int sig);

  // Feeds `input` (if any) from its own task, reads both outputs
  // concurrently, then waits for the exit: the asynchronous run_capture.
  asio::awaitable<Result<Output>> output(std::optional<std::string> input = std::nullopt);

 private:
  struct State;
  explicit Child(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Reaps `pid` (a child of ours) on the blocking pool and closes `hold`
// only then; returns at once, so that no I/O thread waits for a child.
void reap_later(int pid, UniqueFd hold = {});

// Reads a pipe to its end. At most `keep` bytes are kept; the rest is read
// and dropped, so a chatty child never blocks on a full pipe.
asio::awaitable<Result<std::string>> read_to_end(Pipe& pipe,
                                                 std::size_t keep = std::numeric_limits<std::size_t>::max());
// Writes all of `data`, then closes the pipe. A reader that went away
// (EPIPE) is an error of kind Closed.
asio::awaitable<Result<void>> write_all_and_close(Pipe& pipe, std::string_view data);

// Gives the child up to `grace` to end on its own (it was told to: its input
// closed, say), then sends SIGKILL (to its group when it has one); returns
// once the child is reaped.
asio::awaitable<Result<ExitStatus>> wait_or_kill(Child& child, std::chrono::milliseconds grace);

// Asks the child to stop with SIGTERM (to its group when it has one), waits up
// to `grace`, then sends SIGKILL; returns once the child is reaped.
asio::awaitable<Result<ExitStatus>> terminate(Child& child, std::chrono::milliseconds grace);

}  // namespace platform::process
