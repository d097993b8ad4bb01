#pragma once
// A scripted relay on a loopback address for tests of outbound relay
// connections: each accepted WebSocket connection runs a handler coroutine
// that reads and writes text messages as the test wants. Plain or TLS; it
// can also refuse the upgrade or never answer it. Plain HTTP requests on the
// same port (relay-information documents) get the answer the test scripts,
// and are recorded.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake_relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

class ServerConn {
 public:
  virtual ~ServerConn() = default;
  // nullopt once the client closed or the connection broke.
  virtual asio::awaitable<std::optional<std::string>> read() = 0;
  virtual asio::awaitable<bool> write(std::string text) = 0;
  virtual asio::awaitable<void> close() = 0;  // close handshake
  virtual void drop() = 0;                    // TCP close without handshake
};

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
    auto [ec, n] = co_await ws_->async_write(asio::buffer(text), tuple_awaitable);
    co_return !ec;
  }
  asio::awaitable<void> close() override {
    co_await ws_->async_close(websocket::close_code::normal, tuple_awaitable);
  }
  void drop() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }

 private:
  std::unique_ptr<Ws> ws_;
};

enum class UpgradeMode { Accept, Refuse403, NeverAnswer };

// What a plain HTTP request gets.
struct HttpAnswer {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/nostr+json"}};
  // Waited before the answer is written.
  std::chrono::milliseconds delay{0};
};

// A plain HTTP request as it arrived.
struct HttpSeen {
  std::string target;
  std::string accept;
  std::string host;
};

using HttpHandler = std::function<HttpAnswer(const HttpSeen&)>;

// 404 for everything.
inline HttpAnswer not_found(const HttpSeen&) { return HttpAnswer{404, "not found", {}, {}}; }

// Sessions keep the server's state alive through a shared pointer, so the
// server may be destroyed while the last of them wind down.
class TestServer {
 public:
  using Handler = std::function<asio::awaitable<void>(std::shared_ptr<ServerConn>)>;

  TestServer(asio::any_io_executor ex, Handler handler, std::shared_ptr<ssl::context> tls = nullptr,
             UpgradeMode mode = UpgradeMode::Accept, HttpHandler http = not_found,
             const std::string& bind_address = "127.0.0.1")
      : impl_(std::make_shared<Impl>(ex, std::move(handler), std::move(tls), mode, std::move(http), bind_address)) {
    asio::co_spawn(ex, Impl::accept_loop(impl_), asio::detached);
  }
  ~TestServer() { stop(); }

  std::uint16_t port() const { return impl_->port; }
  std::string url() const {
    return std::string(impl_->tls ? "wss" : "ws") + "://" + impl_->bind_address + ":" + std::to_string(port());
  }
  int accepted() const { return impl_->accepted.load(); }
  int upgrades() const { return impl_->upgrades.load(); }
  std::vector<HttpSeen> http_requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->http_seen;
  }
  void stop() {
    auto impl = impl_;
    asio::post(impl->acceptor.get_executor(), [impl] {
      boost::system::error_code ec;
      impl->acceptor.close(ec);
    });
  }

 private:
  struct Impl {
    Impl(asio::any_io_executor e, Handler h, std::shared_ptr<ssl::context> t, UpgradeMode m, HttpHandler hh,
         std::string bind)
        : ex(e), acceptor(e, tcp::endpoint(asio::ip::make_address(bind), 0)), handler(std::move(h)),
          tls(std::move(t)), mode(m), http(std::move(hh)), bind_address(std::move(bind)),
          port(acceptor.local_endpoint().port()) {}
    asio::any_io_executor ex;
    tcp::acceptor acceptor;
    Handler handler;
    std::shared_ptr<ssl::context> tls;
    UpgradeMode mode;
    HttpHandler http;
    std::string bind_address;
    std::uint16_t port;
    std::atomic<int> accepted{0};
    std::atomic<int> upgrades{0};
    mutable std::mutex mu;
    std::vector<HttpSeen> http_seen;  // guarded by mu

    static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
      for (;;) {
        auto [ec, sock] = co_await self->acceptor.async_accept(tuple_awaitable);
        if (ec) co_return;
        ++self->accepted;
        asio::co_spawn(self->ex, serve(self, std::move(sock)), asio::detached);
      }
    }

    static asio::awaitable<void> serve(std::shared_ptr<Impl> self, tcp::socket sock) {
      if (!self->tls) {
        auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(sock));
        if (!co_await handshake(self, *ws, beast::get_lowest_layer(*ws))) co_return;
        co_await self->handler(std::make_shared<ServerConnImpl<websocket::stream<beast::tcp_stream>>>(std::move(ws)));
      } else {
        using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
        auto ws = std::make_unique<TlsWs>(std::move(sock), *self->tls);
        auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, tuple_awaitable);
        if (ec) co_return;
        if (!co_await handshake(self, *ws, ws->next_layer())) co_return;
        co_await self->handler(std::make_shared<ServerConnImpl<TlsWs>>(std::move(ws)));
      }
    }

    // The HTTP side of the upgrade, as the mode says.
    template <class Ws, class Next>
    static asio::awaitable<bool> handshake(std::shared_ptr<Impl> self, Ws& ws, Next& next) {
      beast::flat_buffer buf;
      beast::http::request<beast::http::string_body> req;
      auto [ec, n] = co_await beast::http::async_read(next, buf, req, tuple_awaitable);
      if (ec) co_return false;
      if (!websocket::is_upgrade(req)) {
        co_await answer_http(self, next, req);
        co_return false;
      }
      ++self->upgrades;
      if (self->mode == UpgradeMode::NeverAnswer) {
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
      auto [aec] = co_await ws.async_accept(req, tuple_awaitable);
      co_return !aec;
    }

    template <class Next>
    static asio::awaitable<void> answer_http(std::shared_ptr<Impl> self, Next& next,
                                             const beast::http::request<beast::http::string_body>& req) {
      HttpSeen seen{std::string(req.target()), std::string(req[beast::http::field::accept]),
                    std::string(req[beast::http::field::host])};
      {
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
      res.prepare_payload();
      co_await beast::http::async_write(next, res, tuple_awaitable);
      boost::system::error_code ignored;
      beast::get_lowest_layer(next).socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
  };
  std::shared_ptr<Impl> impl_;
};

}  // namespace fake_relay
