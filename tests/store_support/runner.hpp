#pragma once
// Runs coroutines to completion from plain test code on a long-lived,
// multi-threaded io_context (a Runtime can drive only one block_on).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>
#include <vector>

namespace store_test {

class Runner {
 public:
  explicit Runner(unsigned threads = 4) : work_(boost::asio::make_work_guard(ctx_)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Runner() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(ctx_, std::move(task), boost::asio::use_future).get();
  }
  boost::asio::io_context& context() { return ctx_; }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace store_test
