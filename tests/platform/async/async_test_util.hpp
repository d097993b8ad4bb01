#pragma once
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"

#include <chrono>
#include <functional>

namespace async_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Polls until cond holds (used to make sure a waiter is queued before the
// next step); gives up after two seconds so a fault fails instead of hanging.
inline asio::awaitable<bool> until(std::function<bool()> cond) {
  auto give_up = std::chrono::steady_clock::now() + 2s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > give_up) co_return false;
    co_await platform::async::sleep_for(1ms);
  }
  co_return true;
}

}  // namespace async_test
