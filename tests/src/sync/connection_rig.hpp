#pragma once
// Small pieces for tests of a relay connection's admission state: a runtime
// per test, connections without a relay or on a scripted in-process relay,
// filters of a chosen size, and polling.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/async/runtime.hpp"
#include "src/sync/connection/relay_connection.hpp"
#include "support/co_assert.hpp"
#include "support/scripted_relay.hpp"

namespace connection_rig {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using namespace std::chrono_literals;
using vesk::sync::RelayConnection;

inline constexpr const char* kUrl = "ws://127.0.0.1:9";

// One thread keeps handlers in timer order, for tests that show something
// did not happen by waiting for something that must happen after it.
inline void run(std::function<asio::awaitable<void>(asio::any_io_executor)> body, unsigned threads = 4) {
  platform::async::Runtime rt(threads);
  auto ex = rt.executor();
  rt.block_on([&]() -> asio::awaitable<void> { co_await body(ex); }());
}

// Background starts without their spacing, so tests of several transient
// requests do not wait a second between them.
inline vesk::sync::RelayConnectionTimings quick() {
  vesk::sync::RelayConnectionTimings t;
  t.background_query_spacing = 1ms;
  return t;
}

inline RelayConnection offline(asio::any_io_executor ex, vesk::sync::RelayConnectionTimings timings = quick()) {
  vesk::sync::RelayConnectionEnv env;
  env.timings = timings;
  return RelayConnection::new_with_database(ex, kUrl, nullptr, std::nullopt, false, true, env);
}

inline RelayConnection on(asio::any_io_executor ex, const std::shared_ptr<scripted_relay::ScriptedRelay>& relay,
                          vesk::sync::RelayConnectionTimings timings = quick()) {
  vesk::sync::RelayConnectionEnv env;
  env.transport = relay->transport();
  env.timings = timings;
  return RelayConnection::new_with_database(ex, kUrl, nullptr, std::nullopt, false, true, env);
}

inline std::vector<pn::Filter> kinds(pn::Kind k) {
  pn::Filter f;
  f.add_kind(k);
  return std::vector<pn::Filter>(1, f);
}

// A filter whose compact JSON is exactly `bytes` long (at least 14).
inline pn::Filter filter_of_json_size(std::size_t bytes) {
  pn::Filter f;
  f.with_search(std::string(bytes - std::string(R"({"search":""})").size(), 'x'));
  return f;
}

inline asio::awaitable<void> pause(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}

// On a one-thread runtime: lets every task that is ready run on until it
// waits for something (each yield lets each ready task take one step).
inline asio::awaitable<void> settle() {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 200; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// Polls until pred() holds; false when `within` passed first.
inline asio::awaitable<bool> eventually(std::function<bool()> pred, std::chrono::milliseconds within = 10'000ms) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await pause(10ms);
  }
  co_return true;
}

}  // namespace connection_rig
