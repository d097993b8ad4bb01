#pragma once
// The network transport: WebSocket over TCP (ws://) or TLS (wss://), with the
// peer's certificate checked against the system trust store (and any extra
// authorities given), the host name verified and SNI set.
#include <memory>
#include <string>
#include <vector>

#include "platform/pool/transport.hpp"

namespace boost::asio::ssl {
class context;
}

namespace platform::pool {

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
  // The default transport: system trust store only. The system store cannot
  // fail to load in a way that stops plain ws:// connections, so this never
  // fails.
  static std::shared_ptr<WebSocketTransport> create_default();

  bool support_ping() const override { return true; }
  asio::awaitable<Result<std::unique_ptr<WsConnection>>> connect(asio::any_io_executor executor,
                                                                 const WsUrl& url,
                                                                 const ConnectOptions& options) override;

  WebSocketTransport(Options options, std::shared_ptr<asio::ssl::context> ctx);

 private:
  Options options_;
  std::shared_ptr<asio::ssl::context> tls_;
};

}  // namespace platform::pool
