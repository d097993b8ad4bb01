#include "platform/relay/in_process_pipe.hpp"

#include <boost/asio/strand.hpp>

#include <deque>
#include <mutex>
#include <optional>

#include "platform/base/log_targets.hpp"
#include "platform/relay/wait_list.hpp"

namespace platform::relay {
namespace {

// One direction of the pipe.
struct Lane {
  std::deque<Message> queue;  // guarded by PipeState::mu
  std::size_t unread = 0;     // guarded by PipeState::mu
  bool closed = false;        // the writer sent a close: reads end after the queue drains
  bool reset = false;         // the writer vanished or aborted: reads fail
  std::optional<Error> reason;  // what reads fail with after a reset, when not the default
  bool reader_gone = false;   // the reader vanished: writes fail
  WaitList readers;
  WaitList writers;
};

struct PipeState {
  std::mutex mu;
  Lane lanes[2];
  std::size_t capacity = 0;
};

class PipeEnd final : public InProcessTransport {
 public:
  PipeEnd(std::shared_ptr<PipeState> state, int side, asio::any_io_executor ex)
      : state_(std::move(state)), side_(side), strand_(asio::make_strand(ex)) {}

  ~PipeEnd() override { hang_up(); }

  asio::any_io_executor executor() override { return strand_; }

  asio::awaitable<Result<std::optional<Message>>> read() override {
    Lane& in = state_->lanes[1 - side_];
    co_await in.readers.wait(state_->mu, [&] {
      return !in.queue.empty() || in.closed || in.reset || gone_;
    });
    std::unique_lock lock(state_->mu);
    if (gone_) co_return fail("in-process connection was aborted", ErrorKind::Closed);
    if (!in.queue.empty()) {
      Message m = std::move(in.queue.front());
      in.queue.pop_front();
      in.unread -= m.data.size();
      in.writers.notify_all(lock);
      co_return std::optional<Message>(std::move(m));
    }
    if (in.reset) {
      if (in.reason) co_return std::unexpected(*in.reason);
      co_return fail(std::string(log::kRoutineDisconnectReset), ErrorKind::Closed);
    }
    co_return std::optional<Message>();
  }

  asio::awaitable<Result<void>> write(Message message) override {
    Lane& out = state_->lanes[side_];
    const std::size_t cap = state_->capacity;
    co_await out.writers.wait(state_->mu, [&] {
      return out.unread < cap || out.reader_gone || out.closed || out.reset;
    });
    std::unique_lock lock(state_->mu);
    if (out.closed || out.reset) co_return fail("in-process connection already closed", ErrorKind::Closed);
    if (out.reader_gone) co_return fail("in-process peer went away", ErrorKind::Closed);
    out.unread += message.data.size();
    out.queue.push_back(std::move(message));
    out.readers.notify_all(lock);
    co_return Result<void>{};
  }

  asio::awaitable<void> close() override {
    std::unique_lock lock(state_->mu);
    Lane& out = state_->lanes[side_];
    if (!out.closed && !out.reset) {
      out.closed = true;
      out.readers.notify_all(lock);
    }
    co_return;
  }

  void abort() override { end(std::nullopt); }

  void abort_with(Error reason) override { end(std::move(reason)); }

 private:
  void end(std::optional<Error> reason) {
    std::unique_lock lock(state_->mu);
    if (gone_) return;
    gone_ = true;
    Lane& out = state_->lanes[side_];
    Lane& in = state_->lanes[1 - side_];
    if (!out.closed) {
      out.reset = true;
      out.reason = std::move(reason);
    }
    in.reader_gone = true;
    out.readers.notify_all(lock);
    lock.lock();
    in.writers.notify_all(lock);
    lock.lock();
    in.readers.notify_all(lock);
    lock.lock();
    out.writers.notify_all(lock);
  }

  void hang_up() { end(std::nullopt); }

  std::shared_ptr<PipeState> state_;
  int side_;
  asio::strand<asio::any_io_executor> strand_;
  bool gone_ = false;  // guarded by state_->mu
};

}  // namespace

std::pair<std::unique_ptr<InProcessTransport>, std::unique_ptr<InProcessTransport>> make_in_process_pair(
    asio::any_io_executor executor, std::size_t capacity) {
  auto state = std::make_shared<PipeState>();
  state->capacity = capacity ? capacity : 1;
  return {std::make_unique<PipeEnd>(state, 0, executor), std::make_unique<PipeEnd>(state, 1, executor)};
}

}  // namespace platform::relay
