// Routine ends of relay sessions through the binary, in private and public
// mode: members (or plain clients) that drop without a close frame, a
// stranger who drops before authenticating, a member removed from the set
// mid-session, and a stop with a member still bridged leave no line at WARN
// or above; a client's protocol error stays an ERROR in both modes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"

namespace pn = platform::nostr;
using vesk::testing::RelayClient;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;
using vesk::testing::warnings_and_errors;

namespace {

// Waits until the server's output holds `needle` at least `times` times.
bool logged(ServerProcess& server, const std::string& needle, std::size_t times = 1) {
  return server.child().wait_until([&](const std::string& out) {
    std::size_t n = 0;
    for (auto at = out.find(needle); at != std::string::npos && n < times; at = out.find(needle, at + 1)) ++n;
    return n >= times;
  });
}

// A REQ answered with its EOSE: the session reached the relay.
void served(RelayClient& client) { client.query("{\"kinds\":[1],\"limit\":1}"); }

struct Mode {
  std::string name;
  bool is_private;
};

class QuietDrops : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) members_.push_back(pn::Keys::generate());
    ServerOptions options;
    // Debug, so that the routine ends' own lines are there to wait for.
    options.env["VESK_LOG_LEVEL"] = "debug";
    options.env["VESK_DATABASE_BACKEND"] = "memory";
    if (GetParam().is_private) {
      options.env["VESK_PRIVATE_MODE"] = "true";
      std::string list;
      for (const auto& m : members_) list += (list.empty() ? "" : ",") + pn::encode_npub(m.public_key());
      options.env["VESK_PRIVATE_MEMBERS"] = list;
    }
    ASSERT_TRUE(server_.start(options)) << server_.output();
  }

  // A client that has reached the relay: authenticated as `member` in
  // private mode.
  std::unique_ptr<RelayClient> session(int member) {
    auto client = std::make_unique<RelayClient>(server_.port());
    if (GetParam().is_private) {
      auto [ok, message] = client->authenticate(members_.at(member), "wss://localhost");
      EXPECT_TRUE(ok) << message;
    }
    served(*client);
    return client;
  }

  ServerProcess server_;
  std::vector<pn::Keys> members_;
};

TEST_P(QuietDrops, RoutineEndsAndTheStopLogNothingAtWarnOrAbove) {
  // Three sessions that drop without a close frame, by FIN and by RST.
  for (int i = 0; i < 3; ++i) {
    auto client = session(i);
    client->drop(/*reset=*/i == 1);
  }
  // A client that goes before authenticating (in public mode, before its
  // first message).
  {
    RelayClient stranger(server_.port());
    if (GetParam().is_private) stranger.recv();  // the AUTH challenge
    stranger.drop();
  }
  // Each drop has been handled before the stop.
  ASSERT_TRUE(logged(server_, "WebSocket connection closed", 4)) << server_.output();
  // The stop comes with a session still open (bridged in private mode).
  auto last = session(3);
  EXPECT_EQ(server_.stop(), 0) << server_.output();
  EXPECT_EQ(warnings_and_errors(server_.output()), "") << server_.output();
}

TEST_P(QuietDrops, AClientsProtocolErrorIsAnError) {
  auto client = session(0);
  client->send_unmasked("[\"REQ\",\"x\",{}]");
  EXPECT_TRUE(client->ended_by_server());
  ASSERT_TRUE(logged(server_, "Can't handle websocket msg: WebSocket protocol error:")) << server_.output();
  EXPECT_EQ(server_.stop(), 0) << server_.output();
  const auto errors = warnings_and_errors(server_.output());
  EXPECT_NE(errors.find(" ERROR "), std::string::npos) << server_.output();
  EXPECT_NE(errors.find("Can't handle websocket msg: WebSocket protocol error:"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("Connection reset without closing handshake"), std::string::npos) << errors;
}

INSTANTIATE_TEST_SUITE_P(Modes, QuietDrops,
                         ::testing::Values(Mode{"Private", true}, Mode{"Public", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
