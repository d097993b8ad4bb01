#include "platform/async/task_group.hpp"

#include "platform/async/notify.hpp"
#include "platform/base/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <mutex>
#include <list>
#include <vector>

namespace platform::async {

namespace {

struct Task {
  Task(std::string n, asio::strand<asio::any_io_executor> s) : name(std::move(n)), strand(std::move(s)) {}
  std::string name;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted only on the strand
  std::list<std::shared_ptr<Task>>::iterator pos;  // guarded by State::mu
  bool finished = false;             // guarded by State::mu
  Notify done;
};

}  // namespace

struct TaskGroup::State {
  explicit State(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::any_io_executor ex;
  mutable std::mutex mu;
  std::list<std::shared_ptr<Task>> tasks;  // guarded by mu; running tasks in start order
  bool aborted = false;                      // guarded by mu
  std::size_t running = 0;                   // guarded by mu
  std::size_t failed = 0;                    // guarded by mu
};

namespace {

void cancel(const std::shared_ptr<Task>& t) {
  asio::dispatch(t->strand, [t] { t->signal.emit(asio::cancellation_type::all); });
}

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

TaskGroup::TaskGroup(asio::any_io_executor ex) : s_(std::make_shared<State>(std::move(ex))) {}

TaskGroup::~TaskGroup() { abort_all(); }

void TaskGroup::spawn(std::string name, asio::awaitable<void> task) {
  auto t = std::make_shared<Task>(std::move(name), asio::make_strand(s_->ex));
  bool abort_now;
  {
    std::lock_guard lk(s_->mu);
    t->pos = s_->tasks.insert(s_->tasks.end(), t);
    ++s_->running;
    abort_now = s_->aborted;
  }
  std::weak_ptr<State> ws = s_;
  asio::co_spawn(t->strand, std::move(task),
                 asio::bind_cancellation_slot(t->signal.slot(), [t, ws](std::exception_ptr e) {
                   bool failed = e && !is_cancellation(e);
                   if (failed)
                     VESK_LOG_ERROR("vesk_quorl::async", "Background task failed",
                                    platform::log::field("task", t->name),
                                    platform::log::field("error", describe(e)));
                   if (auto s = ws.lock()) {
                     std::lock_guard lk(s->mu);
                     t->finished = true;
                     s->tasks.erase(t->pos);
                     --s->running;
                     if (failed) ++s->failed;
                   }
                   t->done.notify_all();
                 }));
  if (abort_now) cancel(t);
}

void TaskGroup::abort_all() {
  std::vector<std::shared_ptr<Task>> live;
  {
    std::lock_guard lk(s_->mu);
    s_->aborted = true;
    live.assign(s_->tasks.begin(), s_->tasks.end());
  }
  for (auto& t : live) cancel(t);
}

asio::awaitable<void> TaskGroup::join() {
  auto s = s_;
  for (;;) {
    std::optional<Notify::Ticket> ticket;
    {
      std::lock_guard lk(s->mu);
      // Finished tasks leave the list, so its head is the oldest still running.
      if (s->tasks.empty()) break;
      // Registered under mu, before the task can mark itself finished.
      ticket.emplace(s->tasks.front()->done.subscribe());
    }
    co_await ticket->wait();
  }
}

asio::awaitable<void> TaskGroup::shutdown() {
  abort_all();
  co_await join();
}

asio::awaitable<void> TaskGroup::stop_each_in_order() {
  auto s = s_;
  {
    std::lock_guard lk(s->mu);
    s->aborted = true;  // later spawns are aborted at once
  }
  for (;;) {
    std::shared_ptr<Task> t;
    std::optional<Notify::Ticket> ticket;
    {
      std::lock_guard lk(s->mu);
      if (s->tasks.empty()) break;
      t = s->tasks.front();
      ticket.emplace(t->done.subscribe());
    }
    cancel(t);
    co_await ticket->wait();
  }
}

std::size_t TaskGroup::running() const {
  std::lock_guard lk(s_->mu);
  return s_->running;
}

std::size_t TaskGroup::failed() const {
  std::lock_guard lk(s_->mu);
  return s_->failed;
}

}  // namespace platform::async
