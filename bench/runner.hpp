#pragma once
// Shared by the benchmark drivers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include "platform/async/cpus.hpp"

namespace bench {

namespace asio = boost::asio;

// Runs coroutines from main() on a long-lived multi-threaded io_context.
class Runner {
 public:
  explicit Runner(unsigned threads) : work_(asio::make_work_guard(ctx_)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Runner() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(ctx_, std::move(task), asio::use_future).get();
  }
  asio::io_context& context() { return ctx_; }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// "load a b c": the machine's load averages, printed beside each figure.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return "load " + a + " " + b + " " + c;
}

}  // namespace bench
