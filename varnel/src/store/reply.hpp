#pragma once
// A one-shot reply from the writer thread to a waiting coroutine. The writer
// never runs the coroutine: the answer is posted to the waiter's own
// executor. A sender dropped without an answer answers OneshotRecv, so no
// waiter hangs.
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

  // Returns false when nobody waits any more (the value is dropped).
  bool send(Value v) {
    std::unique_lock lock(mu_);
    if (sent_) return true;
    sent_ = true;
    if (!waiter_) {
      value_.emplace(std::move(v));
      return !abandoned_;
    }
    auto w = std::move(waiter_);
    lock.unlock();
    w->complete(std::move(v));
    return true;
  }

  asio::awaitable<Value> wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Value)>(
        [this](auto handler) {
          using H = decltype(handler);
          auto w = std::make_unique<Waiter<H>>(std::move(handler));
          std::unique_lock lock(mu_);
          if (value_) {
            Value v = std::move(*value_);
            value_.reset();
            lock.unlock();
            w->complete(std::move(v));
            return;
          }
          waiter_ = std::move(w);
        },
        asio::use_awaitable);
  }

  void abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
  }

 private:
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void complete(Value v) = 0;
  };
  // Holds the waiting coroutine's handler and keeps its executor busy
  // (tracked work) until the answer has been posted there and run.
  template <class H>
  struct Waiter final : WaiterBase {
    explicit Waiter(H h)
        : handler(std::move(h)),
          work(asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler)),
                            asio::execution::outstanding_work.tracked)) {}
    // After the post returns, the calling (writer) thread holds nothing that
    // refers to the waiter's context: the tracked executor travels with the
    // posted function, and the copy used to post is untracked. (A tracked
    // copy released here could count down work on a context that has since
    // gone away.)
    void complete(Value v) override {
      asio::any_io_executor ex = asio::prefer(work, asio::execution::outstanding_work.untracked);
      asio::post(ex, [h = std::move(handler), v = std::move(v), w = std::move(work)]() mutable {
        std::move(h)(std::move(v));
      });
    }
    H handler;
    asio::any_io_executor work;
  };

  std::mutex mu_;
  bool sent_ = false;                        // guarded by mu_
  bool abandoned_ = false;                   // guarded by mu_
  std::optional<Value> value_;               // guarded by mu_
  std::unique_ptr<WaiterBase> waiter_;       // guarded by mu_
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
