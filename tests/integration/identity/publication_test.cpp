// Identity publication against a second instance of our own relay acting
// as the user-index relay: an identity it already holds is adopted, one it
// does not hold is offered to it, and an unreachable one leaves the
// generated identity unstored while the task keeps retrying.
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/server_fixture.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using asio::ip::tcp;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;

namespace {

// The events of one REQ up to its EOSE.
std::vector<json::object> query(unsigned short port, const std::string& filter) {
  // Opens a connection of its own and blocks until the stored events have come. A failed connect,
  // handshake or read throws and so fails the test.
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval tv{15, 0};
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ws.handshake("127.0.0.1:" + std::to_string(port), "/");
  // The filter is pasted into the message as it stands, so it must already be a JSON object.
  ws.write(asio::buffer("[\"REQ\",\"q\"," + filter + "]"));
  std::vector<json::object> events;
  for (;;) {
    beast::flat_buffer buf;
    ws.read(buf);
    auto msg = json::parse(beast::buffers_to_string(buf.data())).as_array();
    // EOSE marks the end of the stored events, and the loop leaves there with what it gathered,
    // possibly nothing. Messages of other types are passed over.
    if (msg.at(0).as_string() == "EOSE") return events;
    // An event message is ["EVENT", subscription id, event], which puts the event at index 2.
    if (msg.at(0).as_string() == "EVENT") events.push_back(msg.at(2).as_object());
  }
}

std::string nsec() { return platform::nostr::encode_nsec(platform::nostr::Keys::generate().secret_key()); }

ServerOptions publisher(const std::string& key, const std::string& index_url) {
  ServerOptions o;
  o.env = {{"VESK_RELAY_OWNER_NSEC", key},
           {"VESK_DOMAIN", "relay-a.example.test"},
           {"VESK_USER_INDEX_RELAYS", index_url + ", " + index_url + "/"},
           {"VESK_DATABASE_BACKEND", "memory"},
           {"VESK_TEST", "1"}};
  return o;
}

}  // namespace

// Both servers run with the same owner key. The index starts first and so already holds that
// owner's profile and relay list when the second server asks for them.
TEST(IdentityPublication, AnIdentityTheIndexAlreadyHoldsIsAdopted) {
  const std::string key = nsec();
  ServerProcess index;
  ServerOptions index_options;
  // No domain is set for the index, so its profile says localhost. That is how an adopted profile
  // is told from one the second server would make for relay-a.example.test.
  index_options.env = {{"VESK_RELAY_OWNER_NSEC", key}, {"VESK_DATABASE_BACKEND", "memory"}};
  ASSERT_TRUE(index.start(index_options)) << index.output();
  const std::string index_url = "ws://" + index.address();

  ServerProcess server;
  ASSERT_TRUE(server.start(publisher(key, index_url))) << server.output();
  auto& child = server.child();
  // Two lines are awaited, one for kind 0 and one for kind 10002. The predicate ignores the text
  // it is given and counts over the child's output instead.
  ASSERT_TRUE(child.wait_until([&](const std::string&) { return child.count("provenance=\"user-index\"") >= 2; },
                               std::chrono::seconds(30)))
      << server.output();
  // Both kinds came from the index: the profile names the index's domain.
  auto profiles = query(server.port(), R"({"kinds":[0]})");
  ASSERT_EQ(profiles.size(), 1u) << server.output();
  EXPECT_EQ(profiles[0].at("content").as_string(), R"({"name":"localhost","nip05":"_@localhost","bot":true})");
  auto lists = query(server.port(), R"({"kinds":[10002]})");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].at("tags"), json::parse(R"([["r","ws://localhost"]])"));
  EXPECT_EQ(server.stop(), 0) << server.output();
  // The log is examined after the server has stopped, so the lines that must be absent are looked
  // for over its whole run.
  const auto& out = server.output();
  EXPECT_EQ(server.child().count("User-index relays already hold a relay-owner identity of this kind; adopting it "
                                 "instead of publishing"),
            2u)
      << out;
  EXPECT_EQ(out.find("Published relay-owner identity event"), std::string::npos) << out;
  // Nothing was generated into the local store.
  EXPECT_EQ(out.find("provenance=\"generated\""), std::string::npos) << out;
  EXPECT_EQ(index.stop(), 0) << index.output();
}

// The publisher has a fresh key here, so the index cannot know its identity beforehand.
TEST(IdentityPublication, AnIdentityTheIndexLacksIsSeededAndOffered) {
  ServerProcess index;
  ServerOptions index_options;
  index_options.env = {{"VESK_DATABASE_BACKEND", "memory"}};
  ASSERT_TRUE(index.start(index_options)) << index.output();

  ServerProcess server;
  ASSERT_TRUE(server.start(publisher(nsec(), "ws://" + index.address()))) << server.output();
  // Each event is settled on the one relay (both list entries name it):
  // stored, or refused for good by its write policy.
  auto& child = server.child();
  // Any of the three outcomes settles an event. With two kinds and one relay the sum is 2; had the
  // doubled list entry been treated as a second relay, it could reach 4.
  auto settled = [&] {
    return child.count("Published relay-owner identity event to user-index relay") +
           child.count("User-index relay permanently rejected relay-owner identity event") +
           child.count("User-index relay already stores relay-owner identity event");
  };
  // The result of the wait is not checked, because the exact comparison below fails both when too
  // few events were settled and when there were too many.
  child.wait_until([&](const std::string&) { return settled() >= 2; }, std::chrono::seconds(30));
  EXPECT_EQ(settled(), 2u) << server.output();
  auto profiles = query(server.port(), R"({"kinds":[0]})");
  ASSERT_EQ(profiles.size(), 1u) << server.output();
  EXPECT_EQ(profiles[0].at("content").as_string(),
            R"({"name":"relay-a.example.test","nip05":"_@relay-a.example.test","bot":true})");
  EXPECT_EQ(server.stop(), 0) << server.output();
  // One generated line for each kind: this identity was made locally, unlike in the adoption test.
  EXPECT_EQ(child.count("provenance=\"generated\""), 2u) << server.output();
  EXPECT_EQ(index.stop(), 0) << index.output();
}

TEST(IdentityPublication, AnUnreachableIndexIsRetriedAndNothingIsStored) {
  // A port nothing listens on: bind one, then close it.
  unsigned short port = 0;
  {
    // Binding to port 0 lets the system pick a free port. It is read before the scope ends, where
    // the acceptor closes and leaves the port without a listener.
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  ServerProcess server;
  ASSERT_TRUE(server.start(publisher(nsec(), "ws://127.0.0.1:" + std::to_string(port)))) << server.output();
  // Passes 0.2, 0.4 and 0.8 s apart in test mode.
  const std::string warning = "No user-index relay reachable; deferring relay-owner identity publication";
  auto& child = server.child();
  // Three warnings show that the task goes on after a failed pass, not merely that the first pass
  // failed.
  EXPECT_TRUE(child.wait_until([&](const std::string&) { return child.count(warning) >= 3; }, std::chrono::seconds(30)))
      << server.output();
  // Both kinds are asked for at once, and neither may be served while the index has not been
  // reached.
  EXPECT_TRUE(query(server.port(), R"({"kinds":[0,10002]})").empty()) << server.output();
  EXPECT_EQ(server.stop(), 0) << server.output();
}

// One entry has a scheme that is not a websocket one and the other is no URL, so there is no relay
// to wait for. Unlike with an unreachable index, the identity is stored without delay.
TEST(IdentityPublication, InvalidEntriesAloneSeedTheIdentityAtStartUp) {
  ServerProcess server;
  ServerOptions options;
  options.env = {{"VESK_USER_INDEX_RELAYS", "https://not-a-relay.example.test, not a url"},
                 {"VESK_DATABASE_BACKEND", "memory"}};
  ASSERT_TRUE(server.start(options)) << server.output();
  // The query follows the start directly, with no wait, so both events must be stored by the time
  // the server counts as started.
  EXPECT_EQ(query(server.port(), R"({"kinds":[0,10002]})").size(), 2u) << server.output();
  EXPECT_EQ(server.stop(), 0) << server.output();
  EXPECT_EQ(server.child().count("provenance=\"generated\""), 2u) << server.output();
}
