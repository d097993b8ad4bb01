#pragma once
// The network transport's Beast side, shared by its files: a session over
// either stream kind, and the TCP and WebSocket steps of a connect. Each
// stream kind is instantiated in a file of its own (websocket_plain.cpp,
// websocket_tls.cpp): both in one file made the heaviest compile of the
// build.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pool/connect_errors.hpp"
#include "platform/pool/transport.hpp"

namespace platform::pool {
class TlsClientContext;
}  // namespace platform::pool

namespace platform::pool::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A connect's state once the addresses are known.
struct WsConnectStep {
  asio::any_io_executor executor;
  std::vector<tcp::endpoint> endpoints;
  const WsUrl& url;
  const ConnectOptions& options;
  const std::string& user_agent;
  Clock::time_point deadline;
};

asio::awaitable<Result<std::unique_ptr<WsConnection>>> connect_plain(WsConnectStep step);
asio::awaitable<Result<std::unique_ptr<WsConnection>>> connect_tls(WsConnectStep step, TlsClientContext& tls);

std::string session_error(const boost::system::error_code& ec, std::size_t max_message_size);

template <class Ws>
class BeastConnection final : public WsConnection {
 public:
  BeastConnection(std::unique_ptr<Ws> ws, asio::any_io_executor ex, std::size_t max)
      : ws_(std::move(ws)), ex_(std::move(ex)), max_(max) {}

  asio::any_io_executor executor() override { return ex_; }

  asio::awaitable<Result<void>> send(WsMessage msg) override {
    boost::system::error_code ec;
    switch (msg.type) {
      case WsMessage::Type::Text:
      case WsMessage::Type::Binary: {
        ws_->text(msg.type == WsMessage::Type::Text);
        auto [e, n] = co_await ws_->async_write(asio::buffer(msg.data), tuple_awaitable);
        (void)n;
        ec = e;
        break;
      }
      case WsMessage::Type::Ping: {
        auto [e] = co_await ws_->async_ping(websocket::ping_data(msg.data.substr(0, 125).c_str()), tuple_awaitable);
        ec = e;
        break;
      }
      case WsMessage::Type::Pong: {
        auto [e] = co_await ws_->async_pong(websocket::ping_data(msg.data.substr(0, 125).c_str()), tuple_awaitable);
        ec = e;
        break;
      }
      case WsMessage::Type::Close: {
        websocket::close_reason reason;
        if (msg.close) {
          reason.code = msg.close->code;
          reason.reason = msg.close->reason.substr(0, 120);
        } else {
          reason.code = websocket::close_code::normal;
        }
        auto [e] = co_await ws_->async_close(reason, tuple_awaitable);
        ec = e;
        break;
      }
    }
    if (ec) co_return fail(session_error(ec, max_), ErrorKind::Io);
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::optional<WsMessage>>> receive() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_->async_read(buffer_, tuple_awaitable);
    (void)n;
    if (ec == websocket::error::closed) {
      const auto& r = ws_->reason();
      peer_close_ = CloseFrame{static_cast<std::uint16_t>(r.code), std::string(r.reason.c_str())};
      co_return std::optional<WsMessage>{};
    }
    if (ec) co_return fail(session_error(ec, max_), ErrorKind::Io);
    WsMessage m;
    m.type = ws_->got_text() ? WsMessage::Type::Text : WsMessage::Type::Binary;
    m.data = beast::buffers_to_string(buffer_.data());
    co_return std::optional<WsMessage>(std::move(m));
  }

  std::optional<CloseFrame> closed_by_peer() const override { return peer_close_; }

  void abort() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws_).close();
  }

 private:
  std::unique_ptr<Ws> ws_;
  asio::any_io_executor ex_;
  std::size_t max_;
  beast::flat_buffer buffer_;
  std::optional<CloseFrame> peer_close_;
};

inline std::chrono::milliseconds remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(1);
}

// The TCP connection under ws, bounded by the deadline, with Nagle off.
template <class Ws>
asio::awaitable<Result<void>> open_tcp(Ws& ws, const std::vector<tcp::endpoint>& endpoints,
                                       const ConnectOptions& options, Clock::time_point deadline) {
  auto& tcp_layer = beast::get_lowest_layer(ws);
  tcp_layer.expires_at(deadline);
  auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, tuple_awaitable);
  (void)ep;
  if (cec == beast::error::timeout) co_return fail(connect_errors::timed_out(options.timeout, "opening the TCP connection"), ErrorKind::Timeout);
  if (cec) co_return fail(connect_errors::tcp_failed(cec), ErrorKind::Io);
  tcp_layer.socket().set_option(tcp::no_delay(true));
  co_return Result<void>{};
}

// The WebSocket upgrade on an open stream, bounded by the deadline.
template <class Ws>
asio::awaitable<Result<void>> upgrade(Ws& ws, const WsUrl& url, const ConnectOptions& options,
                                      const std::string& user_agent, Clock::time_point deadline) {
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = remaining(deadline);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator(
      [ua = user_agent](websocket::request_type& req) { req.set(beast::http::field::user_agent, ua); }));
  ws.read_message_max(options.max_message_size);
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, url.host_header(), url.target, tuple_awaitable);
  if (ec == beast::error::timeout) co_return fail(connect_errors::timed_out(options.timeout, "waiting for the upgrade response"), ErrorKind::Timeout);
  if (ec == websocket::error::upgrade_declined) co_return fail(connect_errors::upgrade_declined(response.result_int()), ErrorKind::Protocol);
  if (ec) co_return fail(connect_errors::handshake_failed(ec), ErrorKind::Protocol);
  websocket::stream_base::timeout session{};
  session.handshake_timeout = std::chrono::seconds(10);  // the closing handshake
  if (options.keepalive.count() > 0) {
    session.idle_timeout = options.keepalive;
    session.keep_alive_pings = true;
  } else {
    session.idle_timeout = websocket::stream_base::none();
    session.keep_alive_pings = false;
  }
  ws.set_option(session);
  co_return Result<void>{};
}

}  // namespace platform::pool::detail
