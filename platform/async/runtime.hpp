#pragma once
// The one multi-threaded io_context that runs every coroutine, and the pool
// for blocking work (LMDB, file I/O, waiting for git). Coroutines hand blocking
// jobs to the pool through run_blocking, which resumes them on their own
// executor afterwards, so no I/O thread ever blocks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/async/cpus.hpp"

namespace platform::async {

namespace asio = boost::asio;

// The process-wide blocking pool, of blocking_pool_threads() threads (four
// per CPU the process may use, at least 16). Created on first use; joined
// when the process exits normally, so jobs already running finish first.
asio::thread_pool& blocking_pool();
unsigned blocking_pool_threads();

// True on a thread that runs this process's coroutines or blocking jobs
// (the runtime's threads while it runs, the blocking pool's threads): a
// thread that lasts as long as the program's run.
bool on_runtime_thread();

namespace detail {
void mark_runtime_thread(bool on);
void count_blocking_job();

// Counts the blocking jobs whose completion goes to one execution context.
// A pool thread posts the completion to the context and still holds its
// executor for a moment after, so a context that is being destroyed first
// waits for its jobs. Services shut down in reverse order of creation and are
// freed only after all have, so the scheduler (created with the context) still
// takes what the jobs post; it is dropped as at any shutdown.
class BlockingJobs final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit BlockingJobs(asio::execution_context& ctx) : service(ctx) {}
  void begin();
  void end();

 private:
  // A job that never ends must not hang the exit, hence the bound.
  void shutdown() override;
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;  // guarded by mu_
};

// The job lives in a heap object shared with the pool task, never in a
// coroutine parameter or a braced temporary of a co_await expression: g++ 12
// destroys such temporaries twice.
template <class R, class Fn>
asio::awaitable<R> await_blocking(asio::thread_pool& pool, std::shared_ptr<Fn> job) {
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
  auto initiation = [&out, &pool, job = std::move(job)](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    auto& jobs = asio::use_service<BlockingJobs>(asio::query(ex, asio::execution::context));
    jobs.begin();
    auto task = [&out, job, handler = std::move(handler), ex, &jobs]() mutable {
      {
        // Everything that refers to the caller's context is released in this
        // scope, before the job stops being counted.
        auto held_job = std::move(job);
        auto held_ex = std::move(ex);
        mark_runtime_thread(true);
        count_blocking_job();
        std::exception_ptr eptr;
        try {
          if constexpr (std::is_void_v<R>) {
            (*held_job)();
            out.emplace(true);
          } else {
            out.emplace((*held_job)());
          }
        } catch (...) {
          eptr = std::current_exception();
        }
        held_job.reset();
        auto resume = [handler = std::move(handler), eptr]() mutable { std::move(handler)(eptr); };
        asio::post(held_ex, std::move(resume));
      }
      jobs.end();
    };
    asio::post(pool, std::move(task));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      std::move(initiation), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}
}  // namespace detail

// Runs f() on the blocking pool and resumes the calling coroutine on its own
// executor with the result. f may be move-only. It must not throw across a
// module boundary; if it does anyway the exception is rethrown in the
// coroutine. This is a plain function, so the job is moved to the heap at once.
// Callers: name a lambda with owning captures before the co_await (see the
// note in the tests) rather than writing it inside the expression.
template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
asio::awaitable<R> run_blocking(F&& f) {
  return detail::await_blocking<R>(blocking_pool(), std::make_shared<std::decay_t<F>>(std::forward<F>(f)));
}

// The same on `pool` instead of the blocking pool: for a large job that
// recurs, on a pool of its own with one thread, so that its working set
// stays in one allocator arena instead of settling in the arena of whichever
// pool thread ran it, one more each time. `pool` must outlive the job.
template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
asio::awaitable<R> run_blocking_on(asio::thread_pool& pool, F&& f) {
  return detail::await_blocking<R>(pool, std::make_shared<std::decay_t<F>>(std::forward<F>(f)));
}

// Owns the io_context and its worker threads.
class Runtime {
 public:
  // threads == 0 means one per CPU the process may use (usable_cpus): more
  // would only take turns on them.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return ctx_; }
  asio::any_io_executor executor() { return ctx_.get_executor(); }
  unsigned thread_count() const { return threads_; }

  // Runs the coroutine to completion on the runtime's threads and returns its
  // value; the calling thread takes part in running the context.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
    std::exception_ptr eptr;
    asio::co_spawn(ctx_, std::move(task), [&](std::exception_ptr e, auto... v) {
      eptr = e;
      if constexpr (std::is_void_v<T>) out.emplace(true);
      else if (!e) out.emplace(std::move(v)...);
      finished();
    });
    run_until_finished();
    if (eptr) std::rethrow_exception(eptr);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }

 private:
  void finished();
  void run_until_finished();

  asio::io_context ctx_;
  unsigned threads_;
  std::vector<std::thread> workers_;
  std::atomic<bool> done_{false};
};

}  // namespace platform::async
