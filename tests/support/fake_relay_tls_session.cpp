/*
 * Moves the upgraded TLS stream into a session object that owns it.
 */
#include "support/fake_relay_tls.hpp"

namespace fake_relay::detail {

std::shared_ptr<ServerConn> tls_connection(std::unique_ptr<TlsWs> ws) {
  return std::make_shared<ServerConnImpl<TlsWs>>(std::move(ws));
}

}  // namespace fake_relay::detail
