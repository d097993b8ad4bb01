#pragma once
// The TLS client side shared by every outbound connection of the pool (the
// WebSocket transport and the HTTP GET client): one context with the system
// trust store and any extra authorities, and per stream SNI for host names,
// peer verification and the host name check.
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.hpp"

namespace platform::pool {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct TlsClientOptions {
  bool use_system_trust_store = true;
  // PEM texts of further certificate authorities to trust (tests use a CA
  // of their own).
  std::vector<std::string> extra_ca_pem;
};

class TlsClientContext {
 public:
  static Result<std::shared_ptr<TlsClientContext>> create(const TlsClientOptions& options);
  // The system trust store; without a readable one a context that trusts
  // nothing, so every wss:// or https:// peer fails verification (reported
  // per connection) while plain connections keep working.
  static std::shared_ptr<TlsClientContext> create_default();

  explicit TlsClientContext(std::shared_ptr<boost::asio::ssl::context> ctx) : ctx_(std::move(ctx)) {}

  boost::asio::ssl::context& context() { return *ctx_; }

  // Before the handshake of a stream to `host` (the URL's host, whatever
  // address the TCP connection went to): SNI for names, never for address
  // literals; peer verification; the certificate must name `host`.
  Result<void> prepare(TlsStream& stream, const std::string& host, bool host_is_ip);

 private:
  std::shared_ptr<boost::asio::ssl::context> ctx_;
};

}  // namespace platform::pool
