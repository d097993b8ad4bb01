// Answers of the running binary to its clients name no path of the server:
// the relay's refusals and git's messages name the repository by npub and
// identifier, and the log keeps the full text.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/git_http_client.hpp"
#include "support/git_work.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"

namespace pn = platform::nostr;
namespace bhttp = boost::beast::http;
using vesk::testing::RelayClient;
using vesk::testing::ServerProcess;
using vesk::testing::commit;
using vesk::testing::git;

namespace {

// The caller sets the time because states of one repository compete by age: the second test signs
// one at now - 10 and a later one at now, so the later one is the newer.
pn::Event state(const pn::Keys& keys, const std::string& tip, pn::Timestamp at) {
  auto event = pn::EventBuilder(30618, "")
                   .tags({{"d", "repo"}, {"refs/heads/main", tip}, {"HEAD", "ref: refs/heads/main"}})
                   .created_at(at)
                   .sign(keys);
  // EXPECT and not ASSERT, because a failing ASSERT returns without a value and so cannot stand in
  // a function that returns an event.
  EXPECT_TRUE(event) << event.error().display();
  return *event;
}

// The identifier goes into both the d tag and the clone URL, so the two agree for the 300-letter
// name as well as for "repo".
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
  // 300 letters exceed the 255 bytes that common file systems allow for one name, even before any
  // suffix is added.
  EXPECT_TRUE(refused.second.starts_with("error: ")) << refused.second;
  EXPECT_EQ(refused.second.find(data_dir), std::string::npos) << refused.second;
  // Looked for separately, since cutting only the data directory off a path would still leave the
  // internal folder's name in the answer.
  EXPECT_EQ(refused.second.find(".quorl"), std::string::npos) << refused.second;

  // A served repository broken on disk: git names it by its path.
  auto announced = client.publish(announcement(keys, "repo"));
  ASSERT_TRUE(announced.first) << announced.second << "\n" << server.output();
  // The temporary stream truncates HEAD and closes at the end of this statement, so the broken
  // content is in place before the request below is sent.
  std::ofstream(server.dir() / "git" / npub / "repo.git" / "HEAD") << "garbage\n";
  auto fetched = vesk::testing::http_request(server.port(), bhttp::verb::post, "/" + npub + "/repo.git/git-upload-pack",
                                             "0000", {{"Content-Type", "application/x-git-upload-pack-request"}});
  const std::string& body = fetched.body();
  // ERR starts an error packet in git's protocol, so the failure is read from the body; the HTTP
  // status is not checked.
  EXPECT_NE(body.find("ERR "), std::string::npos) << body;
  // The quoted name replaces the path: <data_dir>/git/<npub>/repo.git is shown as <npub>/repo,
  // without the .git ending.
  EXPECT_NE(body.find("'" + npub + "/repo'"), std::string::npos) << body;
  EXPECT_EQ(body.find(data_dir), std::string::npos) << body;

  EXPECT_EQ(server.stop(), 0) << server.output();
  // The log has what was taken out.
  const std::string& log = server.output();
  EXPECT_NE(log.find("Took a server path out of an answer to a client"), std::string::npos) << log;
  // The family path belongs with the refused announcement, the repository path below with the
  // failed fetch.
  EXPECT_NE(log.find(data_dir + "/git/.quorl/families/"), std::string::npos) << log;
  EXPECT_NE(log.find(data_dir + "/git/" + npub + "/repo.git"), std::string::npos) << log;
}

TEST(Answers, GitsOwnMessagesOnTheSideBandNameNoServerPath) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.output();
  const std::string data_dir = server.dir().string();
  const auto keys = pn::Keys::generate();
  const std::string npub = pn::encode_npub(keys.public_key());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/" + npub + "/repo.git";
  const auto work = server.dir() / "work";
  std::filesystem::create_directories(work);
  ASSERT_TRUE(git(work, {"init", "--quiet", "--initial-branch=main", "."}).ok);
  const auto now = static_cast<pn::Timestamp>(std::time(nullptr));

  RelayClient client(server.port());
  ASSERT_TRUE(client.publish(announcement(keys, "repo")).first);
  const std::string first = commit(work, "first");
  // The state naming a commit is published before that commit is pushed, here and again for the
  // second one.
  ASSERT_TRUE(client.publish(state(keys, first, now - 10)).first);
  auto pushed = git(work, {"push", url, "main"});
  ASSERT_TRUE(pushed.ok) << pushed.err << server.output();

  // A stale lock in the served repository: git's receive-pack cannot
  // update the branch and says where it looked.
  const std::string second = commit(work, "second");
  ASSERT_TRUE(client.publish(state(keys, second, now)).first);
  // An empty file is enough: git creates its lock exclusively, so the mere existence of main.lock
  // makes the update fail.
  std::ofstream(server.dir() / "git" / npub / "repo.git" / "refs" / "heads" / "main.lock") << "";
  // Git's stderr is captured and is no terminal, so progress would be off without the flag.
  auto refused = git(work, {"push", "--progress", url, "main"});
  EXPECT_FALSE(refused.ok);
  // The client puts "remote: " before side-band text. The replacement covers the whole path, down
  // to refs/heads/main.lock, and leaves the words around it.
  EXPECT_NE(refused.err.find("remote: error: cannot lock ref 'refs/heads/main': Unable to create '" + npub +
                             "/repo': File exists."),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("[remote rejected] main -> main (failed to update ref)"), std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find(data_dir), std::string::npos) << refused.err;
  EXPECT_EQ(server.stop(), 0) << server.output();
  // The log still names the lock file itself, which the client's message no longer does.
  EXPECT_NE(server.output().find(data_dir + "/git/" + npub + "/repo.git/./refs/heads/main.lock"), std::string::npos);
}

}  // namespace
