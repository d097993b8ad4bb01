/*
 * Reads one HTTP request per connection and settles what becomes of it: a request that is no
 * upgrade is recorded and answered by the test's HttpHandler, while an upgrade is accepted,
 * refused or left waiting as the mode says. An accepted stream then moves into a ServerConnImpl,
 * which the test's handler talks through.
 */
#pragma once
// The inside of fake_relay::TestServer, shared by its files: the server's
// state, and the WebSocket and HTTP side of a connection for either stream
// kind (the plain one instantiated in fake_relay_plain.cpp, the TLS one in
// the files fake_relay_tls.hpp names).
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <mutex>

#include "support/fake_relay.hpp"

namespace fake_relay::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct ServerState {
  // Members initialise in the order they are declared: acceptor reads bind before bind_address
  // moves it away, and port comes after acceptor because binding to port 0 lets the system choose
  // the number.
  ServerState(asio::any_io_executor e, TestServer::Handler h, std::shared_ptr<ssl::context> t, UpgradeMode m,
              HttpHandler hh, std::string bind)
      : ex(e), acceptor(e, tcp::endpoint(asio::ip::make_address(bind), 0)), handler(std::move(h)),
        tls(std::move(t)), mode(m), http(std::move(hh)), bind_address(std::move(bind)),
        port(acceptor.local_endpoint().port()) {}
  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  TestServer::Handler handler;
  std::shared_ptr<ssl::context> tls;
  UpgradeMode mode;
  HttpHandler http;
  std::string bind_address;
  std::uint16_t port;
  std::atomic<int> accepted{0};
  std::atomic<int> upgrades{0};
  mutable std::mutex mu;
  std::vector<HttpSeen> http_seen;  // guarded by mu
};

// One accepted connection, to its end.
asio::awaitable<void> serve_plain(std::shared_ptr<ServerState> self, tcp::socket sock);
asio::awaitable<void> serve_tls(std::shared_ptr<ServerState> self, tcp::socket sock);

template <class Ws>
class ServerConnImpl final : public ServerConn {
 public:
  explicit ServerConnImpl(std::unique_ptr<Ws> ws) : ws_(std::move(ws)) {}
  asio::awaitable<std::optional<std::string>> read() override {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_->async_read(buf, tuple_awaitable);
    if (ec) co_return std::nullopt;
    co_return beast::buffers_to_string(buf.data());
  }
  asio::awaitable<bool> write(std::string text) override {
    ws_->text(true);
    // text lives in the coroutine's frame, so the buffer stays valid until the write completes.
    auto [ec, n] = co_await ws_->async_write(asio::buffer(text), tuple_awaitable);
    co_return !ec;
  }
  asio::awaitable<void> close() override {
    co_await ws_->async_close(websocket::close_code::normal, tuple_awaitable);
  }
  void drop() override {
    boost::system::error_code ec;
    // Closing the bottom socket sends no close frame and, over TLS, no TLS shutdown either.
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }

 private:
  std::unique_ptr<Ws> ws_;
};

template <class Next>
asio::awaitable<void> answer_http(std::shared_ptr<ServerState> self, Next& next,
                                  const beast::http::request<beast::http::string_body>& req) {
  HttpSeen seen{std::string(req.target()), std::string(req[beast::http::field::accept]),
                std::string(req[beast::http::field::host])};
  {
    // Recorded before the answer is written, so a test that has its response also finds the
    // request in http_requests(). The lock ends before the handler runs and before the coroutine
    // can suspend.
    std::lock_guard lk(self->mu);
    self->http_seen.push_back(seen);
  }
  const HttpAnswer answer = self->http(seen);
  if (answer.delay.count() > 0) {
    asio::steady_timer t(self->ex, answer.delay);
    co_await t.async_wait(tuple_awaitable);
  }
  beast::http::response<beast::http::string_body> res{static_cast<beast::http::status>(answer.status), 11};
  for (const auto& [k, v] : answer.headers) res.set(k, v);
  res.set(beast::http::field::connection, "close");
  res.body() = answer.body;
  // Derives Content-Length from the body, so it must follow the body's assignment: "not found"
  // gives 9.
  res.prepare_payload();
  co_await beast::http::async_write(next, res, tuple_awaitable);
  boost::system::error_code ignored;
  beast::get_lowest_layer(next).socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// The HTTP side of the upgrade, as the mode says.
template <class Ws, class Next>
asio::awaitable<bool> handshake(std::shared_ptr<ServerState> self, Ws& ws, Next& next) {
  beast::flat_buffer buf;
  beast::http::request<beast::http::string_body> req;
  // next is the layer beneath the WebSocket: the TCP stream, or the TLS stream when encrypted.
  auto [ec, n] = co_await beast::http::async_read(next, buf, req, tuple_awaitable);
  if (ec) co_return false;
  if (!websocket::is_upgrade(req)) {
    co_await answer_http(self, next, req);
    co_return false;
  }
  // Counted before the mode is looked at, so refused and unanswered upgrades count too.
  ++self->upgrades;
  if (self->mode == UpgradeMode::NeverAnswer) {
    // The connection stays open and silent for 30 seconds, then the caller returns and destroys
    // the stream.
    asio::steady_timer t(self->ex, std::chrono::seconds(30));
    co_await t.async_wait(tuple_awaitable);
    co_return false;
  }
  if (self->mode == UpgradeMode::Refuse403) {
    beast::http::response<beast::http::string_body> res{beast::http::status::forbidden, 11};
    res.set(beast::http::field::connection, "close");
    res.body() = "connection refused: timeout";  // words the error text must not pass on
    res.prepare_payload();
    co_await beast::http::async_write(next, res, tuple_awaitable);
    co_return false;
  }
  // The request is already off the wire, so it is passed in rather than read again.
  auto [aec] = co_await ws.async_accept(req, tuple_awaitable);
  co_return !aec;
}

}  // namespace fake_relay::detail
