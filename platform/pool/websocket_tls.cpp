// wss:// sessions of the network transport.
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include "platform/pool/detail/beast_websocket.hpp"
#include "platform/pool/tls_client.hpp"

namespace platform::pool::detail {

using TlsWs = websocket::stream<TlsStream>;

asio::awaitable<Result<std::unique_ptr<WsConnection>>> connect_tls(WsConnectStep step, TlsClientContext& tls) {
  auto ws = std::make_unique<TlsWs>(step.executor, tls.context());
  VESK_CO_TRY_VOID(co_await open_tcp(*ws, step.endpoints, step.options, step.deadline));

  auto& tls_layer = ws->next_layer();
  VESK_CO_TRY_VOID(tls.prepare(tls_layer, step.url.host, step.url.host_is_ip));
  auto [hec] = co_await tls_layer.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
  if (hec == beast::error::timeout)
    co_return fail(connect_errors::timed_out(step.options.timeout, "in the tls handshake"), ErrorKind::Timeout);
  if (hec)
    co_return fail(connect_errors::tls_failed(hec, SSL_get_verify_result(tls_layer.native_handle())),
                   ErrorKind::Protocol);
  VESK_CO_TRY_VOID(co_await upgrade(*ws, step.url, step.options, step.user_agent, step.deadline));
  co_return std::unique_ptr<WsConnection>(
      std::make_unique<BeastConnection<TlsWs>>(std::move(ws), step.executor, step.options.max_message_size));
}

}  // namespace platform::pool::detail
