#include "platform/pool/tls_client.hpp"

#include <openssl/ssl.h>

namespace platform::pool {

namespace ssl = boost::asio::ssl;

Result<std::shared_ptr<TlsClientContext>> TlsClientContext::create(const TlsClientOptions& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (ec) return fail("Failed to configure TLS: " + ec.message());
  if (options.use_system_trust_store) {
    ctx->set_default_verify_paths(ec);
    if (ec) return fail("Failed to load the system certificate store: " + ec.message());
  }
  for (const auto& pem : options.extra_ca_pem) {
    ctx->add_certificate_authority(boost::asio::buffer(pem), ec);
    if (ec) return fail("Failed to add a certificate authority: " + ec.message(), ErrorKind::InvalidInput);
  }
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return fail("Failed to configure TLS verification: " + ec.message());
  return std::make_shared<TlsClientContext>(std::move(ctx));
}

std::shared_ptr<TlsClientContext> TlsClientContext::create_default() {
  if (auto made = create(TlsClientOptions{})) return *made;
  TlsClientOptions bare;
  bare.use_system_trust_store = false;
  return *create(bare);
}

Result<void> TlsClientContext::prepare(TlsStream& stream, const std::string& host, bool host_is_ip) {
  if (!host_is_ip && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
    return fail("tls handshake failed: cannot set the server name", ErrorKind::Protocol);
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(host));
  return Result<void>{};
}

}  // namespace platform::pool
