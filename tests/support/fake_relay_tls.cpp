#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/fake_relay_server.hpp"

namespace fake_relay::detail {

asio::awaitable<void> serve_tls(std::shared_ptr<ServerState> self, tcp::socket sock) {
  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  auto ws = std::make_unique<TlsWs>(std::move(sock), *self->tls);
  auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, tuple_awaitable);
  if (ec) co_return;
  if (!co_await handshake(self, *ws, ws->next_layer())) co_return;
  co_await self->handler(std::make_shared<ServerConnImpl<TlsWs>>(std::move(ws)));
}

}  // namespace fake_relay::detail
