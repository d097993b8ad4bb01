#pragma once
// Runs several coroutines at once and waits for all of them.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/pool/detail/signal.hpp"

namespace platform::pool::detail {

template <class R>
asio::awaitable<std::vector<R>> join_all(asio::any_io_executor ex, std::vector<std::function<asio::awaitable<R>()>> jobs) {
  struct State {
    explicit State(asio::any_io_executor e, std::size_t n) : out(n), left(n), done(std::move(e)) {}
    std::mutex mu;
    std::vector<std::optional<R>> out;  // guarded by mu
    std::size_t left;                   // guarded by mu
    Signal done;
  };
  auto st = std::make_shared<State>(ex, jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    asio::co_spawn(
        ex,
        [st, i, job = std::move(jobs[i])]() -> asio::awaitable<void> {
          auto r = co_await job();
          bool last = false;
          {
            std::lock_guard lk(st->mu);
            st->out[i].emplace(std::move(r));
            last = --st->left == 0;
          }
          if (last) st->done.notify();
        },
        asio::detached);
  }
  for (;;) {
    {
      std::lock_guard lk(st->mu);
      if (st->left == 0) break;
    }
    co_await st->done.wait();
  }
  std::vector<R> results;
  results.reserve(st->out.size());
  for (auto& r : st->out) results.push_back(std::move(*r));
  co_return results;
}

}  // namespace platform::pool::detail
