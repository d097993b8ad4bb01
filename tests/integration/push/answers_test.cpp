// Answers of the running binary to its clients name no path of the server:
// the relay's refusals and git's messages name the repository by npub and
// identifier, and the log keeps the full text.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/git_http_client.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"

namespace pn = platform::nostr;
namespace bhttp = boost::beast::http;
using vesk::testing::RelayClient;
using vesk::testing::ServerProcess;

namespace {

pn::Event announcement(const pn::Keys& keys, const std::string& identifier) {
  const std::string npub = pn::encode_npub(keys.public_key());
  auto event = pn::EventBuilder(30617, "")
                   .tags({{"d", identifier},
                          {"clone", "https://localhost/" + npub + "/" + identifier + ".git"},
                          {"relays", "wss://localhost"}})
                   .sign(keys);
  EXPECT_TRUE(event) << event.error().display();
  return *event;
}

TEST(Answers, NameTheRepositoryAndNoServerPath) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.output();
  const std::string data_dir = server.dir().string();
  const auto keys = pn::Keys::generate();
  const std::string npub = pn::encode_npub(keys.public_key());
  RelayClient client(server.port());

  // An identifier too long for a file name fails inside the git storage.
  auto refused = client.publish(announcement(keys, std::string(300, 'a')));
  EXPECT_FALSE(refused.first);
  EXPECT_TRUE(refused.second.starts_with("error: ")) << refused.second;
  EXPECT_EQ(refused.second.find(data_dir), std::string::npos) << refused.second;
  EXPECT_EQ(refused.second.find(".quorl"), std::string::npos) << refused.second;

  // A served repository broken on disk: git names it by its path.
  auto announced = client.publish(announcement(keys, "repo"));
  ASSERT_TRUE(announced.first) << announced.second << "\n" << server.output();
  std::ofstream(server.dir() / "git" / npub / "repo.git" / "HEAD") << "garbage\n";
  auto fetched = vesk::testing::http_request(server.port(), bhttp::verb::post, "/" + npub + "/repo.git/git-upload-pack",
                                             "0000", {{"Content-Type", "application/x-git-upload-pack-request"}});
  const std::string& body = fetched.body();
  EXPECT_NE(body.find("ERR "), std::string::npos) << body;
  EXPECT_NE(body.find("'" + npub + "/repo'"), std::string::npos) << body;
  EXPECT_EQ(body.find(data_dir), std::string::npos) << body;

  EXPECT_EQ(server.stop(), 0) << server.output();
  // The log has what was taken out.
  const std::string& log = server.output();
  EXPECT_NE(log.find("Took a server path out of an answer to a client"), std::string::npos) << log;
  EXPECT_NE(log.find(data_dir + "/git/.quorl/families/"), std::string::npos) << log;
  EXPECT_NE(log.find(data_dir + "/git/" + npub + "/repo.git"), std::string::npos) << log;
}

}  // namespace
