#include "src/util/checkpoint.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "platform/async/heap.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"

namespace vesk::checkpoint {

namespace asio = boost::asio;

// Everything below is touched only on the strand.
struct CheckpointTask::State {
  explicit State(asio::any_io_executor ex)
      : strand(asio::make_strand(ex)), timer(strand), done_timer(strand) {
    done_timer.expires_at(asio::steady_timer::time_point::max());
  }
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;       // the interval
  asio::steady_timer done_timer;  // cancelled when the loop ends
  bool stop = false;
  bool done = false;
};

namespace {

// The checkpoint's job builds whole documents in memory every interval. On
// the blocking pool each run would land on another thread and leave its
// working set in that thread's allocator arena, one arena more per interval
// until every arena held one; on a thread of its own the working set is
// reused. Joined at exit, like the blocking pool.
asio::thread_pool& checkpoint_thread() {
  static asio::thread_pool pool(1);
  return pool;
}

asio::awaitable<void> loop(std::shared_ptr<CheckpointTask::State> s, std::chrono::steady_clock::duration interval,
                           Job job) {
  while (!s->stop) {
    s->timer.expires_after(interval);
    boost::system::error_code ec;
    co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (s->stop) break;
    if (ec && ec != asio::error::operation_aborted) break;
    if (ec) continue;  // cancelled without a stop request
    std::string failure;
    try {
      auto run_job = [&job] { job(); };  // named: see outbound/policy.cpp on closures in co_await
      co_await platform::async::run_blocking_on(checkpoint_thread(), std::move(run_job));
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    if (!failure.empty())
      VESK_LOG_ERROR("vesk_quorl::checkpoint", "Checkpoint worker failed", platform::log::field("error", failure));
  }
  s->done = true;
  s->done_timer.cancel();
}

void request_stop(const std::shared_ptr<CheckpointTask::State>& s) {
  asio::dispatch(s->strand, [s] {
    s->stop = true;
    s->timer.cancel();
  });
}

}  // namespace

CheckpointTask CheckpointTask::start(asio::any_io_executor executor, std::chrono::steady_clock::duration interval,
                                     Job job) {
  auto state = std::make_shared<State>(executor);
  asio::co_spawn(state->strand, loop(state, interval, std::move(job)), asio::detached);
  return CheckpointTask(state);
}

asio::awaitable<void> CheckpointTask::shutdown(CheckpointTask task) {
  auto s = std::move(task.state_);
  if (!s) co_return;
  // Runs on the strand, like the loop, so the state is never shared across threads.
  // The lambda is named before the co_await: g++ 12 destroys a capturing
  // lambda written inside a co_await expression twice, and here that dropped
  // the state's last reference early.
  auto stop_on_strand = [s]() -> asio::awaitable<void> {
    s->stop = true;
    s->timer.cancel();
    while (!s->done) {
      boost::system::error_code ec;
      co_await s->done_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  };
  co_await asio::co_spawn(s->strand, std::move(stop_on_strand), asio::use_awaitable);
}

CheckpointTask::~CheckpointTask() {
  if (state_) request_stop(state_);
}

Job snapshot_job(std::filesystem::path git_data_path, SnapshotWriters writers) {
  return [dir = std::move(git_data_path), writers = std::move(writers)] {
    if (writers.save_purgatory)
      if (auto r = writers.save_purgatory(dir / kPurgatorySnapshotFile); !r)
        VESK_LOG_WARN("vesk_quorl::server", "Failed to checkpoint purgatory state",
                      platform::log::field("error", r.error().display()));
    if (writers.save_rejected_events)
      if (auto r = writers.save_rejected_events(dir / kRejectedEventsSnapshotFile); !r)
        VESK_LOG_WARN("vesk_quorl::server", "Failed to checkpoint rejected-events cache",
                      platform::log::field("error", r.error().display()));
    // The documents just freed leave the resident set, and with them what
    // else was freed since the last checkpoint (held events that expired).
    platform::async::release_free_heap();
  };
}

}  // namespace vesk::checkpoint
