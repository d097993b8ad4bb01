#include "src/serve.hpp"

#include <boost/asio/this_coro.hpp>

#include "platform/base/log.hpp"
#include "src/logging/setup.hpp"
#include "src/server.hpp"
#include "src/shutdown.hpp"
#include "src/test_listener.hpp"

namespace vesk::serve {

namespace asio = boost::asio;

asio::awaitable<platform::Result<void>> run(config::Config config) {
  VESK_CO_TRY(auto logging, logging::init(config.log_level));
  VESK_LOG_INFO("vesk_quorl", "Starting vesk-quorl", platform::log::field("configured_log_level", config.log_level),
                platform::log::field("effective_log_filter", logging.effective_filter));
  VESK_CO_TRY(auto inherited, test_listener::from_env(co_await asio::this_coro::executor));
  // One co_await per statement: this compiler mishandles co_await inside a
  // conditional expression.
  platform::Result<server::RelayServer::Handle> started = platform::fail("not started");
  if (inherited) {
    started = co_await server::RelayServer::start_with_listener(std::move(config), std::move(*inherited));
  } else {
    started = co_await server::RelayServer::start(std::move(config));
  }
  if (!started) co_return platform::fail(std::move(started).error());
  auto result = co_await server::RelayServer::run_until(std::move(*started), shutdown_signal());
  co_return result;
}

}  // namespace vesk::serve
