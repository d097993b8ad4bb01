/*
 * Accepts connections in a coroutine that the constructor starts, and gives each one a detached
 * session coroutine, TLS or plain by whether a context was passed. The loop and the sessions share
 * one ServerState, whose counters and request log the accessors read.
 */
#include "support/fake_relay.hpp"

#include "support/fake_relay_server.hpp"

namespace fake_relay {

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<detail::ServerState> self) {
  for (;;) {
    auto [ec, sock] = co_await self->acceptor.async_accept(tuple_awaitable);
    // Closing the acceptor in stop() makes the pending accept fail, which ends the loop; sessions
    // already running go on.
    if (ec) co_return;
    ++self->accepted;
    if (self->tls)
      asio::co_spawn(self->ex, detail::serve_tls(self, std::move(sock)), asio::detached);
    else
      asio::co_spawn(self->ex, detail::serve_plain(self, std::move(sock)), asio::detached);
  }
}

}  // namespace

TestServer::TestServer(asio::any_io_executor ex, Handler handler, std::shared_ptr<ssl::context> tls, UpgradeMode mode,
                       HttpHandler http, const std::string& bind_address)
    : impl_(std::make_shared<detail::ServerState>(ex, std::move(handler), std::move(tls), mode, std::move(http),
                                                  bind_address)) {
  asio::co_spawn(ex, accept_loop(impl_), asio::detached);
}

TestServer::~TestServer() { stop(); }

std::uint16_t TestServer::port() const { return impl_->port; }

std::string TestServer::url() const {
  return std::string(impl_->tls ? "wss" : "ws") + "://" + impl_->bind_address + ":" + std::to_string(port());
}

int TestServer::accepted() const { return impl_->accepted.load(); }

int TestServer::upgrades() const { return impl_->upgrades.load(); }

std::vector<HttpSeen> TestServer::http_requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->http_seen;
}

void TestServer::stop() {
  // The close runs on the acceptor's executor, perhaps after the destructor has returned, so the
  // lambda holds its own pointer to the state.
  auto impl = impl_;
  asio::post(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

}  // namespace fake_relay
