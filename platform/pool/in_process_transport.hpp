#pragma once
// A transport that reaches this process's own relay without a socket: each
// connect opens an in-memory pipe, hands one end to the relay as a session
// from 127.0.0.1 port 0, and speaks the relay protocol over the other. The
// relay URL, mode and time limit are ignored. The HTTP front door is not on
// this path, so nothing of its connection handling applies, and by default
// the session is an internal one: it takes no place under the relay's
// connection limit.
#include <memory>

#include "platform/pool/transport.hpp"
#include "platform/relay/limits.hpp"

namespace platform::relay {
class Relay;
class MessageTransport;
}

namespace platform::pool {

// The client end of an in-memory pipe (platform/relay/in_process_pipe.hpp)
// seen as a WebSocket session; tests put scripted relays on the other end.
std::unique_ptr<WsConnection> make_pipe_connection(std::unique_ptr<platform::relay::MessageTransport> client_end);

class InProcessRelayTransport final : public Transport {
 public:
  explicit InProcessRelayTransport(std::shared_ptr<platform::relay::Relay> relay,
                                   platform::relay::SessionOrigin origin = platform::relay::SessionOrigin::Internal)
      : relay_(std::move(relay)), origin_(origin) {}

  bool support_ping() const override { return false; }
  asio::awaitable<Result<std::unique_ptr<WsConnection>>> connect(asio::any_io_executor executor,
                                                                 const WsUrl& url,
                                                                 const ConnectOptions& options) override;

 private:
  std::shared_ptr<platform::relay::Relay> relay_;
  platform::relay::SessionOrigin origin_;
};

}  // namespace platform::pool
