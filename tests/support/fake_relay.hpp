#pragma once
// A scripted relay on a loopback address for tests of outbound relay
// connections: each accepted WebSocket connection runs a handler coroutine
// that reads and writes text messages as the test wants. Plain or TLS; it
// can also refuse the upgrade or never answer it. Plain HTTP requests on the
// same port (relay-information documents) get the answer the test scripts,
// and are recorded.
//
// The Beast side (the upgrade, the HTTP answers, each stream kind in a file
// of its own) is built once for every test binary in fake_relay*.cpp:
// instantiated in each test file it took most of that file's compile time
// and memory.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace fake_relay {

namespace detail {
struct ServerState;
}  // namespace detail

namespace asio = boost::asio;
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
             const std::string& bind_address = "127.0.0.1");
  ~TestServer();

  std::uint16_t port() const;
  std::string url() const;
  int accepted() const;
  int upgrades() const;
  std::vector<HttpSeen> http_requests() const;
  void stop();

 private:
  std::shared_ptr<detail::ServerState> impl_;
};

}  // namespace fake_relay
