#pragma once
// Our front door in this process on 127.0.0.1:0, for tests and benchmarks
// that drive it with real clients (stock git, raw HTTP, WebSocket). Serves
// on its own threads until stopped or destroyed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "src/git/names.hpp"
#include "src/http/git/git_route.hpp"
#include "src/http/server.hpp"
#include "tests/platform/relay/test_store.hpp"

namespace vesk::testing {

class FrontDoorServer {
 public:
  FrontDoorServer(std::shared_ptr<const vesk::http::FrontDoor> door, unsigned threads)
      : ioc_(static_cast<int>(threads)) {
    namespace asio = boost::asio;
    asio::ip::tcp::acceptor acceptor(ioc_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
    asio::co_spawn(ioc_, vesk::http::run_server_on_listener(std::move(acceptor), std::move(door)), asio::detached);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~FrontDoorServer() { stop(); }
  FrontDoorServer(const FrontDoorServer&) = delete;
  FrontDoorServer& operator=(const FrontDoorServer&) = delete;

  void stop() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  unsigned short port = 0;

 private:
  boost::asio::io_context ioc_;
  std::vector<std::thread> threads_;
};

// A front door with only the git route; its relay keeps events in memory.
inline std::shared_ptr<vesk::http::FrontDoor> git_front_door(vesk::http::GitRouteContext ctx) {
  namespace pr = platform::relay;
  auto door = std::make_shared<vesk::http::FrontDoor>();
  door->settings.relay_name = "test relay";
  door->settings.service_address = "relay.test";
  door->relay = pr::Relay::create(std::make_shared<relay_test::TestStore>(), std::make_shared<pr::AcceptAllPolicy>(),
                                  pr::RelayLimits{});
  door->matchers.git_url = [](std::string_view p) { return vesk::git::parse_git_url(p).has_value(); };
  door->handlers.git = vesk::http::make_git_route(std::move(ctx));
  return door;
}

}  // namespace vesk::testing
