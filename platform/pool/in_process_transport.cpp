#include "platform/pool/in_process_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/base/log.hpp"
#include "platform/relay/in_process_pipe.hpp"
#include "platform/relay/relay.hpp"

namespace platform::pool {

namespace pr = platform::relay;
namespace lg = platform::log;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync::in_process_transport";

// The client end of the pipe, seen as a WebSocket session.
class PipeConnection final : public WsConnection {
 public:
  explicit PipeConnection(std::unique_ptr<pr::MessageTransport> t) : t_(std::move(t)) {}

  asio::any_io_executor executor() override { return t_->executor(); }

  asio::awaitable<Result<void>> send(WsMessage msg) override {
    switch (msg.type) {
      case WsMessage::Type::Text:
      case WsMessage::Type::Binary: {
        pr::Message m;
        m.data = std::move(msg.data);
        m.binary = msg.type == WsMessage::Type::Binary;
        co_return co_await t_->write(std::move(m));
      }
      case WsMessage::Type::Close:
        co_await t_->close();
        co_return Result<void>{};
      case WsMessage::Type::Ping:
      case WsMessage::Type::Pong:
        co_return Result<void>{};  // the pipe has no control frames
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::optional<WsMessage>>> receive() override {
    auto r = co_await t_->read();
    if (!r) co_return fail(std::move(r).error());
    if (!*r) co_return std::optional<WsMessage>{};
    pr::Message& m = **r;
    if (m.oversized) co_return fail("relay message exceeds the limit of the in-process pipe", ErrorKind::Protocol);
    WsMessage out;
    out.type = m.binary ? WsMessage::Type::Binary : WsMessage::Type::Text;
    out.data = std::move(m.data);
    co_return std::optional<WsMessage>(std::move(out));
  }

  std::optional<CloseFrame> closed_by_peer() const override { return std::nullopt; }
  void abort() override { t_->abort(); }

 private:
  std::unique_ptr<pr::MessageTransport> t_;
};

asio::awaitable<void> serve_session(std::shared_ptr<pr::Relay> relay, std::unique_ptr<pr::MessageTransport> end,
                                    pr::SessionOrigin origin) {
  auto r = co_await relay->serve(std::move(end), asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0),
                                 origin);
  if (!r) VESK_LOG_DEBUG(kTarget, "In-process self-subscription session ended", lg::field("error", r.error().message));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WsConnection>>> InProcessRelayTransport::connect(asio::any_io_executor executor,
                                                                                       const WsUrl&,
                                                                                       const ConnectOptions&) {
  auto [client_end, relay_end] = pr::make_in_process_pair(executor);
  asio::co_spawn(
      executor,
      [relay = relay_, end = std::move(relay_end), origin = origin_]() mutable -> asio::awaitable<void> {
        co_await serve_session(std::move(relay), std::move(end), origin);
      },
      asio::detached);
  co_return make_pipe_connection(std::move(client_end));
}

std::unique_ptr<WsConnection> make_pipe_connection(std::unique_ptr<pr::MessageTransport> client_end) {
  return std::make_unique<PipeConnection>(std::move(client_end));
}

}  // namespace platform::pool
