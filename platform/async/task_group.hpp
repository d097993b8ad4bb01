#pragma once
// TaskGroup: owns background coroutines. Each task runs on its own strand with
// its own cancellation slot, so abort_all() can cancel every one of them safely
// from any thread; join() awaits them in the order they were started. A task
// that ends with an exception other than a cancellation is logged. Destroying
// the group aborts what is still running (it cannot wait for it).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

namespace platform::async {

namespace asio = boost::asio;

class TaskGroup {
  struct State;

 public:
  explicit TaskGroup(asio::any_io_executor ex);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the task at once. `name` appears in the log when it fails.
  void spawn(std::string name, asio::awaitable<void> task);
  // Starts fn() and keeps fn alive until it finishes. Use this form for a
  // lambda with captures: `spawn("x", [&, i]() -> asio::awaitable<void> {...})`
  // (calling such a lambda in place would leave the coroutine pointing into a
  // destroyed closure).
  template <class F>
    requires std::is_invocable_r_v<asio::awaitable<void>, F&>
  void spawn(std::string name, F fn) {
    spawn(std::move(name), [](F f) -> asio::awaitable<void> { co_await f(); }(std::move(fn)));
  }
  // Asks every running task to stop: their pending waits end in
  // operation_aborted. Tasks spawned afterwards are aborted at once.
  void abort_all();
  // Waits for every task, in start order, including tasks spawned meanwhile.
  asio::awaitable<void> join();
  // abort_all() and then join().
  asio::awaitable<void> shutdown();
  // One task after the other, in start order: abort it, then await it.
  asio::awaitable<void> stop_each_in_order();

  std::size_t running() const;
  std::size_t failed() const;  // tasks that ended with an exception other than a cancellation

 private:
  std::shared_ptr<State> s_;
};

}  // namespace platform::async
