#include "platform/pool/websocket_transport.hpp"

#include "platform/pool/detail/beast_websocket.hpp"
#include "platform/pool/endpoints.hpp"
#include "platform/pool/tls_client.hpp"

namespace platform::pool {

namespace detail {

std::string session_error(const boost::system::error_code& ec, std::size_t max_message_size) {
  if (ec == websocket::error::message_too_big)
    return "relay message exceeds the limit of " + std::to_string(max_message_size) + " bytes";
  if (ec == beast::error::timeout) return "relay stopped answering keep-alive pings (timed out)";
  return "relay session failed: " + ec.message();
}

}  // namespace detail

WebSocketTransport::WebSocketTransport(std::string user_agent, std::shared_ptr<TlsClientContext> tls)
    : user_agent_(std::move(user_agent)), tls_(std::move(tls)) {}

Result<std::shared_ptr<WebSocketTransport>> WebSocketTransport::create(Options options) {
  VESK_TRY(auto tls, TlsClientContext::create(TlsClientOptions{options.use_system_trust_store,
                                                               std::move(options.extra_ca_pem)}));
  return std::make_shared<WebSocketTransport>(std::move(options.user_agent), std::move(tls));
}

std::shared_ptr<WebSocketTransport> WebSocketTransport::create_default() {
  return create_with(TlsClientContext::create_default());
}

std::shared_ptr<WebSocketTransport> WebSocketTransport::create_with(std::shared_ptr<TlsClientContext> tls,
                                                                    std::string user_agent) {
  return std::make_shared<WebSocketTransport>(std::move(user_agent), std::move(tls));
}

asio::awaitable<Result<std::unique_ptr<WsConnection>>> WebSocketTransport::connect(
    asio::any_io_executor executor, const WsUrl& url, const ConnectOptions& options) {
  const auto deadline = detail::Clock::now() + options.timeout;

  VESK_CO_TRY(auto endpoints, co_await connection_endpoints(executor, url.host, url.port, options.addresses, deadline,
                                                            options.timeout, "the relay's address"));
  detail::WsConnectStep step{executor, std::move(endpoints), url, options, user_agent_, deadline};
  if (!url.tls) co_return co_await detail::connect_plain(std::move(step));
  co_return co_await detail::connect_tls(std::move(step), *tls_);
}

}  // namespace platform::pool
