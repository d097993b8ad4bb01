// The assembled relay as a client sees it: the start-up sequence in the log,
// the owner identity served over WebSocket, client events refused while the
// build has no admission policy, and starts that must not happen.
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using asio::ip::tcp;
using vesk::testing::ChildProcess;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;
using Client = vesk::testing::RelayClient;

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void expect_in_order(const std::string& out, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const auto& line : lines) {
    auto pos = out.find(line, at);
    ASSERT_NE(pos, std::string::npos) << "'" << line << "' missing or out of order in:\n" << out;
    at = pos + line.size();
  }
}

}  // namespace

TEST(Assembly, StartsInItsFixedOrderAndKeepsTheStoredIdentityOnRestart) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.output();
  const std::string address = server.address();
  ASSERT_EQ(server.stop(), 0) << server.output();
  const auto dir = server.dir().string();
  expect_in_order(server.output(),
                  {"Starting vesk-quorl", "Configuration loaded and validated: " + address,
                   "Public service: localhost", "Relay name: ", "Git data directory: " + dir + "/git",
                   "Relay data directory: " + dir + "/relay", "Database backend: lmdb",
                   "Git identifier-family storage migration completed",
                   "Git object backend: local identifier families", "Metrics enabled on /metrics endpoint",
                   "Repository count will be updated on each metrics request",
                   "Purgatory initialized for event coordination",
                   "Configuring nostr relay with QUORL-01 validation...", "Using LMDB backend at: " + dir + "/relay",
                   "Relay configured with QUORL-01 validation for domain: localhost",
                   "Relay created with NIP-34 validation for domain: localhost",
                   "Seeded relay-owner identity event locally", "Seeded relay-owner identity event locally",
                   "Crash-safe sync-state checkpoint task started", "Purgatory cleanup task started (60s interval)",
                   "Expired event cleanup task started (24h interval, keeps 7 days)",
                   "Audit event cleanup task started (30m interval, removes events >2h old)",
                   "Configured resource-aware background Git admission",
                   "Starting purgatory sync loop (interval: 1s)", "Purgatory sync loop started (1s interval)",
                   "Starting HTTP server on " + address});

  // The lifecycle stores beside the main database; the holding store's
  // record key is kept owner-only.
  const auto relay_dir = server.dir() / "relay";
  EXPECT_TRUE(std::filesystem::exists(relay_dir / "data.mdb"));
  EXPECT_TRUE(std::filesystem::exists(relay_dir / "tombstones" / "data.mdb"));
  EXPECT_TRUE(std::filesystem::exists(relay_dir / "holding" / "data.mdb"));
  const auto key_file = relay_dir / "holding" / ".holding-key.nsec";
  EXPECT_EQ(std::filesystem::status(key_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string key = read_file(key_file);
  EXPECT_TRUE(key.starts_with("nsec1"));

  // Same directories again: the LMDB store kept both identity events, and
  // the holding store its key, so that its records stay its own.
  ChildProcess again;
  ASSERT_TRUE(again.spawn(VESK_BINARY_PATH, {"serve"}, server.default_env(), server.dir()));
  ASSERT_TRUE(again.wait_for_output("Starting HTTP server on ")) << again.output();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0) << again.output();
  const auto& out = again.output();
  EXPECT_EQ(out.find("Seeded relay-owner identity event locally"), std::string::npos) << out;
  expect_in_order(out, {"Relay-owner identity already stored; keeping the existing event",
                        "Relay-owner identity already stored; keeping the existing event", "Starting HTTP server on"});
  EXPECT_EQ(read_file(key_file), key);
}

TEST(Assembly, ALifecycleStoreThatCannotBeOpenedStopsTheStart) {
  struct Case {
    std::string blocked, error;
  };
  const std::vector<Case> cases = {
      {"tombstones", "Failed to create tombstone directory "},
      {"holding", "Failed to create holding directory "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocked);
    ServerProcess base;
    std::filesystem::create_directories(base.dir() / "relay");
    std::ofstream(base.dir() / "relay" / c.blocked) << "in the way";
    ChildProcess child;
    ASSERT_TRUE(child.spawn(VESK_BINARY_PATH, {"serve"}, base.default_env(), base.dir()));
    EXPECT_EQ(child.wait(), 1) << child.output();
    expect_in_order(child.output(), {"failed to create relay runtime", c.error + (base.dir() / "relay" / c.blocked).string()});
    EXPECT_EQ(child.output().find("Starting HTTP server on"), std::string::npos) << child.output();
  }
}

TEST(Assembly, ServesTheOwnerIdentityAndRefusesClientEvents) {
  struct Case {
    std::string domain, base_path, backend;
    std::string content, relay_url;
  };
  const std::vector<Case> cases = {
      {"localhost", "/", "lmdb", R"({"name":"localhost","nip05":"_@localhost","bot":true})", "ws://localhost"},
      {" relay.example.test:8443// ", "/", "memory",
       R"({"name":"relay.example.test:8443","nip05":"_@relay.example.test:8443","bot":true})",
       "wss://relay.example.test:8443"},
      {"relay.example.test", "/quorl", "memory", R"({"name":"relay.example.test/quorl","bot":true})",
       "wss://relay.example.test/quorl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain + " " + c.base_path);
    ServerProcess server;
    ServerOptions options;
    options.env = {{"VESK_DOMAIN", c.domain}, {"VESK_BASE_PATH", c.base_path}, {"VESK_DATABASE_BACKEND", c.backend}};
    ASSERT_TRUE(server.start(options)) << server.output();
    {
      Client client(server.port(), c.base_path);
      auto profiles = client.query(R"({"kinds":[0]})");
      ASSERT_EQ(profiles.size(), 1u) << server.output();
      EXPECT_EQ(profiles[0].at("content").as_string(), c.content);
      EXPECT_TRUE(profiles[0].at("tags").as_array().empty());
      auto lists = client.query(R"({"kinds":[10002]})");
      ASSERT_EQ(lists.size(), 1u);
      EXPECT_EQ(lists[0].at("tags"), json::parse("[[\"r\",\"" + c.relay_url + "\"]]"));
      EXPECT_EQ(lists[0].at("content").as_string(), "");
      EXPECT_EQ(lists[0].at("pubkey"), profiles[0].at("pubkey"));
      EXPECT_EQ(lists[0].at("created_at"), profiles[0].at("created_at"));

      // The admission policy refuses an event tied to nothing stored here.
      auto keys = platform::nostr::Keys::generate();
      auto event = platform::nostr::EventBuilder(1, "hello").sign(keys);
      ASSERT_TRUE(event);
      client.send("[\"EVENT\"," + event->to_json() + "]");
      auto ok = client.recv();
      ASSERT_EQ(ok.at(0).as_string(), "OK");
      EXPECT_EQ(ok.at(1).as_string(), event->id.hex());
      EXPECT_FALSE(ok.at(2).as_bool());
      EXPECT_EQ(ok.at(3).as_string(), "restricted: Event event must reference an accepted repository or accepted event");
      EXPECT_TRUE(client.query(R"({"kinds":[1]})").empty());
    }
    EXPECT_EQ(server.stop(), 0) << server.output();
    if (c.backend == "memory") {
      EXPECT_NE(server.output().find("Using in-memory database (no persistence)"), std::string::npos);
      EXPECT_FALSE(std::filesystem::exists(server.dir() / "relay"));
    }
  }
}

TEST(Assembly, ABadPrivateMemberStopsTheStartBeforeAnyStorage) {
  auto npub = platform::nostr::encode_npub(platform::nostr::Keys::generate().public_key());
  struct Case {
    std::string members, error;
  };
  const std::vector<Case> cases = {
      {"not-a-key", "Invalid VESK_PRIVATE_MEMBERS entry"},
      {npub + ",npub1nonsense", "Invalid npub in VESK_PRIVATE_MEMBERS entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    ServerProcess base;
    auto env = base.default_env();
    env["VESK_PRIVATE_MODE"] = "true";
    env["VESK_PRIVATE_MEMBERS"] = c.members;
    ChildProcess child;
    ASSERT_TRUE(child.spawn(VESK_BINARY_PATH, {"serve"}, env, base.dir()));
    EXPECT_EQ(child.wait(), 1) << child.output();
    EXPECT_NE(child.output().find(c.error), std::string::npos) << child.output();
    EXPECT_EQ(child.output().find("Starting HTTP server on"), std::string::npos) << child.output();
    EXPECT_FALSE(std::filesystem::exists(base.dir() / "git"));
    EXPECT_FALSE(std::filesystem::exists(base.dir() / "relay"));
  }
}
