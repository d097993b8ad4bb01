#pragma once
// A one-shot reply from the writer thread to a waiting coroutine. The writer
// never runs the coroutine: the answer is posted to the waiter's own
// executor. A sender dropped without an answer answers OneshotRecv, so no
// waiter hangs.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "varnel/src/store/error.hpp"

namespace varnel::store {

namespace asio = boost::asio;

template <class T>
class ReplyState {
 public:
  using Value = StoreResult<T>;
  using Handler = asio::any_completion_handler<void(Value)>;

  // Returns false when nobody waits any more (the value is dropped).
  bool send(Value v) {
    std::unique_lock lock(mu_);
    if (sent_) return true;
    sent_ = true;
    if (!handler_) {
      value_.emplace(std::move(v));
      return !abandoned_;
    }
    Handler h = std::move(*handler_);
    handler_.reset();
    auto work = std::move(work_);
    lock.unlock();
    deliver(std::move(h), std::move(v), std::move(work));
    return true;
  }

  asio::awaitable<Value> wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Value)>(
        [this](auto handler) {
          asio::any_io_executor ex = asio::get_associated_executor(handler);
          std::unique_lock lock(mu_);
          if (value_) {
            Value v = std::move(*value_);
            value_.reset();
            lock.unlock();
            asio::post(ex, [h = std::move(handler), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
            return;
          }
          handler_.emplace(std::move(handler));
          work_.emplace(asio::prefer(ex, asio::execution::outstanding_work.tracked));
        },
        asio::use_awaitable);
  }

  void abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
  }

 private:
  // Runs the waiter's handler on the executor it was waiting on; the
  // executor is kept busy (tracked work) until the handler has run.
  static void deliver(Handler h, Value v, std::optional<asio::any_io_executor> work) {
    asio::any_io_executor ex = *work;
    asio::post(ex, [h = std::move(h), v = std::move(v), work = std::move(work)]() mutable {
      std::move(h)(std::move(v));
    });
  }

  std::mutex mu_;
  bool sent_ = false;                       // guarded by mu_
  bool abandoned_ = false;                  // guarded by mu_
  std::optional<Value> value_;              // guarded by mu_
  std::optional<Handler> handler_;          // guarded by mu_
  std::optional<asio::any_io_executor> work_;  // guarded by mu_
};

// The writer's end. Dropping it unanswered answers OneshotRecv.
template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyState<T>> s) : s_(std::move(s)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept = default;
  ~ReplySender() {
    if (s_) s_->send(store_fail(StoreError::oneshot_recv()));
  }
  bool send(StoreResult<T> v) {
    auto s = std::move(s_);
    return s ? s->send(std::move(v)) : false;
  }

 private:
  std::shared_ptr<ReplyState<T>> s_;
};

}  // namespace varnel::store
