/*
 * Runs the common handshake with its HTTP passing through the TLS layer.
 */
#include "support/fake_relay_tls.hpp"

namespace fake_relay::detail {

asio::awaitable<bool> tls_handshake(std::shared_ptr<ServerState> self, TlsWs& ws) {
  co_return co_await handshake(std::move(self), ws, ws.next_layer());
}

}  // namespace fake_relay::detail
