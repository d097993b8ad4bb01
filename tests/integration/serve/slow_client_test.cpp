// Clients that never finish a request through the binary: a connection that
// sends nothing, one that drips its header a byte at a time and a kept-alive
// one that goes quiet are each closed once their bound passes, without an
// answer, so that under a low descriptor limit new clients are served while
// they keep coming; a quiet WebSocket session is not theirs to close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "support/raw_client.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"

using vesk::testing::RawConnection;
using vesk::testing::RelayClient;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;

namespace {

constexpr auto kGenerous = std::chrono::seconds(60);

// About 25 descriptors are the server's own: under this limit the slow
// clients below outnumber what is left.
#if defined(__SANITIZE_ADDRESS__)
// UndefinedBehaviorSanitizer (built with AddressSanitizer here) reads an
// object's type through a pipe it opens, and calls the type wrong once the
// process has no descriptor left: there the server keeps its usual limit.
const std::optional<unsigned> kMaxOpenFiles;
#else
const std::optional<unsigned> kMaxOpenFiles = 64;
#endif

// A new client asks for the landing page on a connection that closes after
// it: its answer, once the server ends the connection.
std::string landing_page(unsigned short port) {
  RawConnection c(port);
  if (!c.send("GET / HTTP/1.1\r\nHost: relay.test\r\nConnection: close\r\n\r\n") || !c.ended_by_server(kGenerous))
    return "";
  return c.received();
}

}  // namespace

TEST(SlowClients, AreClosedAtTheirBoundWhileNewClientsAreServed) {
  ServerProcess server;
  ServerOptions options;
  options.env = {{"VESK_TEST", "1"},
                 {"VESK_TEST_HTTP_REQUEST_HEADER_MS", "1500"},
                 {"VESK_TEST_HTTP_KEEP_ALIVE_IDLE_MS", "1500"},
                 {"VESK_LOG_LEVEL", "debug"}};
  options.max_open_files = kMaxOpenFiles;
  ASSERT_TRUE(server.start(options)) << server.output();
  const auto port = server.port();
  RelayClient subscriber(port);

  // Silent ones, and ones that start a header and drip a byte of it every
  // 200 ms (well inside the bound between two bytes, never to its end).
  constexpr int kEach = 50;
  std::vector<std::unique_ptr<RawConnection>> silent, dripping;
  for (int i = 0; i < kEach; ++i) {
    silent.push_back(std::make_unique<RawConnection>(port));
    dripping.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(silent.back()->connected() && dripping.back()->connected());
    dripping.back()->send("GET / HTTP/1.1\r\nHost: relay.test\r\nX-Drip: ");
  }
  std::atomic<bool> stop{false};
  std::vector<std::atomic<bool>> gone(kEach);
  std::thread dripper([&] {
    while (!stop.load()) {
      for (int i = 0; i < kEach; ++i)
        if (!gone[i].load() && !dripping[i]->send("a")) gone[i].store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  // A new client is served meanwhile, and a kept-alive one that then goes
  // quiet is closed after its answer.
  EXPECT_TRUE(landing_page(port).starts_with("HTTP/1.1 200 OK\r\n")) << server.output();
  RawConnection kept(port);
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: relay.test\r\n\r\n"));

  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(silent[i]->ended_by_server(kGenerous)) << "silent " << i;
    EXPECT_TRUE(dripping[i]->ended_by_server(kGenerous)) << "dripping " << i;
    // Never an answer to a request that did not end.
    EXPECT_EQ(silent[i]->received(), "");
    EXPECT_EQ(dripping[i]->received(), "");
  }
  stop.store(true);
  dripper.join();
  EXPECT_TRUE(kept.ended_by_server(kGenerous));
  EXPECT_TRUE(kept.received().starts_with("HTTP/1.1 200 OK\r\n")) << kept.received();
  EXPECT_NE(server.output().find("HTTP request header not received in time; connection closed"), std::string::npos);
  EXPECT_NE(server.output().find("Closed an idle kept-alive HTTP connection"), std::string::npos);

  // The WebSocket session was quiet for longer than any of those bounds.
  auto stored = subscriber.query(R"({"kinds":[1],"limit":1})");
  EXPECT_TRUE(stored.empty());
  EXPECT_TRUE(landing_page(port).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(server.stop(), 0) << server.output();
}
