// Our front door and relay on 127.0.0.1 port 0 over an in-memory test store
// that accepts every event, for conformance tests driven by real clients.
// Prints "listening <port>" once ready and serves until standard input
// closes. Options: --max-event-size N, --max-message-size N,
// --max-subscriptions N, --events-per-minute N, --filter-limit N.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "src/http/server.hpp"
#include "tests/platform/relay/test_store.hpp"

namespace asio = boost::asio;
namespace pr = platform::relay;

int main(int argc, char** argv) {
  pr::RelayLimits limits;
  limits.events_per_minute = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::size_t value = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--max-event-size") limits.max_event_size = value;
    else if (flag == "--max-message-size") limits.max_message_size = value;
    else if (flag == "--max-subscriptions") limits.max_subscriptions = value;
    else if (flag == "--events-per-minute") limits.events_per_minute = static_cast<std::uint32_t>(value);
    else if (flag == "--filter-limit") limits.filter_limit = value;
    else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  asio::io_context ioc(2);
  auto door = std::make_shared<vesk::http::FrontDoor>();
  door->settings.relay_name = "interop relay";
  door->settings.service_address = "127.0.0.1";
  door->relay = pr::Relay::create(std::make_shared<relay_test::TestStore>(), std::make_shared<pr::AcceptAllPolicy>(),
                                  limits);
  asio::ip::tcp::acceptor acceptor(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(ioc, vesk::http::run_server_on_listener(std::move(acceptor), door), asio::detached);
  std::thread a([&] { ioc.run(); });
  std::thread b([&] { ioc.run(); });
  std::cout << "listening " << port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  ioc.stop();
  a.join();
  b.join();
  return 0;
}
