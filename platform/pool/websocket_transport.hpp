#pragma once
// The network transport: WebSocket over TCP (ws://) or TLS (wss://), with the
// peer's certificate checked against the system trust store (and any extra
// authorities given), the host name verified and SNI set. The TLS setup is
// the pool's one client context (tls_client.hpp), shared with its HTTP GET
// client.
#include <memory>
#include <string>
#include <vector>

#include "platform/pool/transport.hpp"

namespace platform::pool {

class TlsClientContext;  // tls_client.hpp

class WebSocketTransport final : public Transport {
 public:
  struct Options {
    bool use_system_trust_store = true;
    // PEM texts of further certificate authorities to trust (tests use a CA
    // of their own).
    std::vector<std::string> extra_ca_pem;
    std::string user_agent = "vesk-quorl";
  };

  static Result<std::shared_ptr<WebSocketTransport>> create(Options options);
  // Over a TLS context made elsewhere (shared with other clients).
  static std::shared_ptr<WebSocketTransport> create_with(std::shared_ptr<TlsClientContext> tls,
                                                         std::string user_agent = "vesk-quorl");
  // The default transport: system trust store only. The system store cannot
  // fail to load in a way that stops plain ws:// connections, so this never
  // fails.
  static std::shared_ptr<WebSocketTransport> create_default();

  bool support_ping() const override { return true; }
  asio::awaitable<Result<std::unique_ptr<WsConnection>>> connect(asio::any_io_executor executor,
                                                                 const WsUrl& url,
                                                                 const ConnectOptions& options) override;

  const std::shared_ptr<TlsClientContext>& tls() const { return tls_; }

  WebSocketTransport(std::string user_agent, std::shared_ptr<TlsClientContext> tls);

 private:
  std::string user_agent_;
  std::shared_ptr<TlsClientContext> tls_;
};

}  // namespace platform::pool
