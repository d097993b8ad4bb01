/*
 * Takes the server from a finished config to its shutdown. Logging comes up first, then a detached
 * task starts listening for the shutdown signal, then the server starts on an inherited listener
 * or on one it binds itself. A one-slot channel links the signal task to run_until, which serves
 * until the channel delivers or accepting fails.
 */
#include "src/app/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"

#include "platform/base/log.hpp"
#include "src/app/server.hpp"
#include "src/app/test_listener.hpp"
#include "src/logging/setup.hpp"
#include "src/util/shutdown.hpp"

namespace vesk::serve {

namespace asio = boost::asio;

namespace {

using SignalSender = platform::async::Sender<bool>;
using SignalReceiver = platform::async::Receiver<bool>;

asio::awaitable<void> forward_shutdown_signal(SignalSender tx) {
  co_await shutdown_signal();
  (void)tx.try_send(true);
}

// The received value is ignored: whatever recv returns ends the wait.
asio::awaitable<void> wait_for_shutdown(SignalReceiver rx) { (void)co_await rx.recv(); }

}  // namespace

asio::awaitable<platform::Result<void>> run(config::Config config) {
  // A failure here returns before the first log line is attempted.
  VESK_CO_TRY(auto logging, logging::init(config.log_level));
  VESK_LOG_INFO("vesk_quorl", "Starting vesk-quorl", platform::log::field("configured_log_level", config.log_level),
                platform::log::field("effective_log_filter", logging.effective_filter));
  VESK_LOG_INFO("vesk_quorl", "Threads follow the CPUs this process may use",
                platform::log::field("cpus", platform::async::usable_cpus()),
                platform::log::field("runtime_threads", platform::async::usable_cpus()),
                platform::log::field("blocking_threads", platform::async::blocking_pool_threads()));
  // The signal handlers go in before the start, so that a SIGTERM sent as
  // soon as "Starting HTTP server on" appears is a clean shutdown, never the
  // default action.
  auto [signal_tx, signal_rx] = platform::async::bounded_channel<bool>(1);
  // Nothing awaits the detached task, so the channel is its one link to this coroutine. One slot
  // is enough because it sends once, and a signal that arrives during the start waits there until
  // run_until begins to receive.
  asio::co_spawn(co_await asio::this_coro::executor, forward_shutdown_signal(std::move(signal_tx)), asio::detached);
  VESK_CO_TRY(auto inherited, test_listener::from_env(co_await asio::this_coro::executor));
  // One co_await per statement: this compiler mishandles co_await inside a
  // conditional expression.
  platform::Result<server::RelayServer::Handle> started = platform::fail("not started");
  // Either branch replaces the placeholder error above, and config is moved in exactly one of
  // them.
  if (inherited) {
    started = co_await server::RelayServer::start_with_listener(std::move(config), std::move(*inherited));
  } else {
    started = co_await server::RelayServer::start(std::move(config));
  }
  // On a failed start the signal is not waited for; the error goes straight to the caller.
  if (!started) co_return platform::fail(std::move(started).error());
  // The handle is moved in, so run_until owns the server through its whole shutdown.
  auto result = co_await server::RelayServer::run_until(std::move(*started), wait_for_shutdown(std::move(signal_rx)));
  co_return result;
}

}  // namespace vesk::serve
