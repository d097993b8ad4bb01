// The connection limit through the binary: it counts the clients, never the
// server's own in-process subscriber, and the stop that follows is quiet.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <thread>

#include "support/metrics_scrape.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"

using vesk::testing::RelayClient;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;
using vesk::testing::warnings_and_errors;

namespace {

// The value of the active-connection gauge, or -1 without one.
long active_connections(unsigned short port) {
  return vesk::testing::gauge_on(port, "vesk_websocket_connections_active");
}

// The gauge settles once the server has finished with a closed connection.
long settled_active_connections(unsigned short port, long expected) {
  long seen = active_connections(port);
  for (int i = 0; i < 200 && seen != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    seen = active_connections(port);
  }
  return seen;
}

// A REQ answered with its EOSE: the client is served.
bool served(RelayClient& client) {
  try {
    client.query("{\"kinds\":[1],\"limit\":1}");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

TEST(ConnectionLimit, ServesExactlyThatManyClientsTurnsTheNextAwayAndStopsQuietly) {
  for (const int limit : {1, 3}) {
    SCOPED_TRACE("VESK_MAX_CONNECTIONS=" + std::to_string(limit));
    ServerProcess server;
    ServerOptions options;
    options.env = {{"VESK_MAX_CONNECTIONS", std::to_string(limit)}};
    ASSERT_TRUE(server.start(options)) << server.output();
    const auto port = server.port();

    std::vector<std::unique_ptr<RelayClient>> clients;
    for (int i = 0; i < limit; ++i) {
      clients.push_back(std::make_unique<RelayClient>(port));
      EXPECT_TRUE(served(*clients.back())) << "client " << i << "\n" << server.output();
    }
    EXPECT_EQ(settled_active_connections(port, limit), limit);

    {
      RelayClient over(port);
      auto notice = over.recv();
      EXPECT_EQ(notice.at(0).as_string(), "NOTICE");
      EXPECT_EQ(notice.at(1).as_string(), "rate-limited: too many connections");
      EXPECT_TRUE(over.ended_by_server());
    }
    EXPECT_EQ(settled_active_connections(port, limit), limit);

    // A freed place serves a new client.
    clients.front()->close();
    clients.erase(clients.begin());
    EXPECT_EQ(settled_active_connections(port, limit - 1), limit - 1);
    clients.push_back(std::make_unique<RelayClient>(port));
    EXPECT_TRUE(served(*clients.back())) << server.output();
    EXPECT_EQ(settled_active_connections(port, limit), limit);

    // The stop comes with one client still connected.
    for (std::size_t i = 1; i < clients.size(); ++i) clients[i]->close();
    clients.resize(1);
    EXPECT_EQ(settled_active_connections(port, 1), 1);
    EXPECT_EQ(server.stop(), 0) << server.output();
    EXPECT_EQ(warnings_and_errors(server.output()), "") << server.output();
  }
}
