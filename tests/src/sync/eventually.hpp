#pragma once
// Waits, in a coroutine, until a condition holds: polled every 10 ms for up
// to 20 s, so a loaded machine only makes a test slower, not red.
#include <boost/asio/awaitable.hpp>

#include "platform/pool/pool_fixture.hpp"

namespace vesk::sync::testing {

template <class Pred>
boost::asio::awaitable<bool> eventually(Pred done) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 2000; ++i) {
    if (done()) co_return true;
    co_await pool_test::pause(10ms);
  }
  co_return done();
}

}  // namespace vesk::sync::testing
