/*
 * Serves one unencrypted connection: the upgrade comes first, and the handler gets a session only
 * if the WebSocket was accepted.
 */
#include "support/fake_relay_server.hpp"

namespace fake_relay::detail {

asio::awaitable<void> serve_plain(std::shared_ptr<ServerState> self, tcp::socket sock) {
  using PlainWs = websocket::stream<beast::tcp_stream>;
  auto ws = std::make_unique<PlainWs>(std::move(sock));
  if (!co_await handshake(self, *ws, beast::get_lowest_layer(*ws))) co_return;
  co_await self->handler(std::make_shared<ServerConnImpl<PlainWs>>(std::move(ws)));
}

}  // namespace fake_relay::detail
