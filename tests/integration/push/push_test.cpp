// Stock git pushes into the running binary: a repository announced and a
// state event held until its commits arrive, then `git push` delivers them.
// The push must not finish before the held events are served.
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/base/encoding.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/process/run.hpp"
#include "support/git_work.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"
#include "support/signed_event.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
namespace pn = platform::nostr;
using vesk::testing::sign;
using asio::ip::tcp;
using vesk::testing::ServerProcess;
using vesk::testing::commit;
using vesk::testing::git;
using vesk::testing::must_git;
using Client = vesk::testing::RelayClient;

TEST(Push, HeldStateIsServedWhenThePushReportsAndAnUnauthorisedPushIsRefused) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.output();
  const auto port = server.port();
  const auto keys = pn::Keys::generate();
  const std::string npub = pn::encode_npub(keys.public_key());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + npub + "/repo.git";

  const auto work = server.dir() / "work";
  vesk::testing::init_work_tree(work);
  // Larger than git's post buffer: the push goes as a probe and then a
  // streamed request.
  std::ofstream(work / "big.txt") << platform::random_alnum(3 << 20);
  must_git(work, {"add", "big.txt"});
  const std::string tip = commit(work, "first");

  Client client(port);
  const auto announcement = sign(keys, 30617,
                                 {{"d", "repo"},
                                  {"clone", "https://localhost/" + npub + "/repo.git"},
                                  {"relays", "wss://localhost"}});
  auto announced = client.publish(announcement);
  ASSERT_TRUE(announced.first) << announced.second << "\n" << server.output();
  const auto state = sign(keys, 30618, {{"d", "repo"}, {"refs/heads/main", tip}, {"HEAD", "ref: refs/heads/main"}});
  auto held = client.publish(state);
  ASSERT_TRUE(held.first) << held.second << "\n" << server.output();
  // Its commit is not here yet: the state waits unseen.
  EXPECT_TRUE(client.ids(R"({"kinds":[30618]})").empty());

  auto pushed = git(work, {"push", url, "main"});
  if (!pushed.ok) {
    server.stop();
    FAIL() << pushed.err << "\n" << server.output();
  }

  // The very next request already finds the state and the announcement.
  EXPECT_EQ(client.ids(R"({"kinds":[30618]})"), std::vector<std::string>{state.id.hex()}) << server.output();
  EXPECT_EQ(client.ids(R"({"kinds":[30617]})"), std::vector<std::string>{announcement.id.hex()});
  auto listed = must_git(work, {"ls-remote", url});
  EXPECT_NE(listed.find(tip + "\trefs/heads/main"), std::string::npos) << listed;

  // A commit no state event names is refused with the authorization's text,
  // and the ref stays where the state put it.
  const std::string stray = commit(work, "second");
  auto refused = git(work, {"push", url, "main"});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.err.find("authorisation failed: "), std::string::npos) << refused.err;
  listed = must_git(work, {"ls-remote", url});
  EXPECT_NE(listed.find(tip + "\trefs/heads/main"), std::string::npos) << listed;
  EXPECT_EQ(listed.find(stray), std::string::npos) << listed;

  EXPECT_EQ(server.stop(), 0) << server.output();
}
