#pragma once
// The pluggable transport under the pool: something that opens a WebSocket-
// like message session to a relay. The pool ships the network transport
// (WebSocket over TCP or TLS) and the in-process transport to our own relay.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/pool/url.hpp"

namespace platform::pool {

namespace asio = boost::asio;

enum class ConnectionMode { Direct };

struct CloseFrame {
  std::uint16_t code = 1000;
  std::string reason;
};

struct WsMessage {
  enum class Type { Text, Binary, Ping, Pong, Close };
  Type type = Type::Text;
  std::string data;                 // text or bytes; empty for Close
  std::optional<CloseFrame> close;  // only for Close

  static WsMessage text(std::string s) { return WsMessage{Type::Text, std::move(s), std::nullopt}; }
  static WsMessage close_with(std::optional<CloseFrame> f) { return WsMessage{Type::Close, {}, std::move(f)}; }
};

struct ConnectOptions {
  ConnectionMode mode = ConnectionMode::Direct;
  std::chrono::milliseconds timeout{10'000};     // the whole connect, handshakes included
  std::size_t max_message_size = 8 * 1024 * 1024;  // larger incoming messages end the session
  // Idle time after which a keep-alive ping is sent, and after which a silent
  // peer is dropped; zero turns keep-alive off. Ignored without ping support.
  std::chrono::milliseconds keepalive{60'000};
  // When set, the connection goes to these addresses (with the URL's port)
  // and the host is not looked up again: the caller vetted them. TLS still
  // checks the certificate against the URL's host.
  std::vector<asio::ip::address> addresses;
};

// One open session. The pool drives it from exactly two tasks, one reading and
// one writing, both running on executor(); abort() is also called there.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  virtual asio::any_io_executor executor() = 0;
  // Sends one message; a Close message starts the closing handshake.
  virtual asio::awaitable<Result<void>> send(WsMessage msg) = 0;
  // The next Text or Binary message, or nullopt once the peer closed cleanly
  // (the close frame, when one came, is in closed_by_peer()). Errors end the
  // session.
  virtual asio::awaitable<Result<std::optional<WsMessage>>> receive() = 0;
  virtual std::optional<CloseFrame> closed_by_peer() const = 0;
  // Tears the session down at once; pending operations complete with errors.
  virtual void abort() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool support_ping() const = 0;
  // Opens a session. The connection's operations run on `executor`, which
  // must be a strand (or otherwise serialise its handlers). The error texts
  // of a failed connect are read by callers that classify failures: a failed
  // name lookup says "failed to lookup address", a TLS failure "tls
  // handshake" (and "certificate" for a refused certificate), a refused
  // upgrade "websocket" without "connection", "timeout" or "refused", and a
  // time limit "timed out".
  virtual asio::awaitable<Result<std::unique_ptr<WsConnection>>> connect(asio::any_io_executor executor,
                                                                         const WsUrl& url,
                                                                         const ConnectOptions& options) = 0;
};

}  // namespace platform::pool
