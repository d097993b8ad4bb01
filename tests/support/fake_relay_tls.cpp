/*
 * Completes the TLS handshake before any HTTP is read; if that or the upgrade fails, the
 * connection ends without reaching the handler.
 */
#include "support/fake_relay_tls.hpp"

namespace fake_relay::detail {

asio::awaitable<void> serve_tls(std::shared_ptr<ServerState> self, tcp::socket sock) {
  auto ws = std::make_unique<TlsWs>(std::move(sock), *self->tls);
  auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, tuple_awaitable);
  if (ec) co_return;
  if (!co_await tls_handshake(self, *ws)) co_return;
  co_await self->handler(tls_connection(std::move(ws)));
}

}  // namespace fake_relay::detail
