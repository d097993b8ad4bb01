#pragma once
// The TLS side of fake_relay::TestServer's connections. A TLS stream's Beast
// operations are the costliest code of the test support to compile, so they
// are split over three files that build side by side: the accept
// (fake_relay_tls.cpp), the HTTP upgrade (fake_relay_tls_upgrade.cpp) and the
// WebSocket session (fake_relay_tls_session.cpp).
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/fake_relay_server.hpp"

namespace fake_relay::detail {

using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The HTTP side of the upgrade over an established TLS stream: whether it
// ended in an accepted WebSocket.
asio::awaitable<bool> tls_handshake(std::shared_ptr<ServerState> self, TlsWs& ws);

// The WebSocket session over an upgraded TLS stream.
std::shared_ptr<ServerConn> tls_connection(std::unique_ptr<TlsWs> ws);

}  // namespace fake_relay::detail
