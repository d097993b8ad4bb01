// The repository lifecycle locks through the running binary: requests that
// name repositories that do not exist (git requests, deletion requests) take
// no lock and leave no state and no lock file; a repository that exists is
// locked while it is worked on and leaves nothing once that is done.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include <chrono>
#include <future>

#include "integration/deletion/signed_events.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/git_http_client.hpp"
#include "support/git_work.hpp"
#include "support/metrics_scrape.hpp"
#include "support/pause_points.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"

namespace fs = std::filesystem;
namespace pn = platform::nostr;
namespace bhttp = boost::beast::http;
using vesk::testing::PausePoints;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;
using vesk::testing::sign;
using Client = vesk::testing::RelayClient;

namespace {

// Held with the repository's write lock, its folder moved aside.
const std::string kRemoval = "repository_removal_moved_aside";

class LifecycleLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.env = pauses.env({kRemoval});
    ASSERT_TRUE(server.start(options)) << server.output();
    client.emplace(server.port());
  }

  // The lock table's size as /metrics shows it; -1 without the gauge.
  long lock_entries() { return vesk::testing::gauge_on(server.port(), "vesk_repository_lifecycle_locks"); }
  std::vector<std::string> lock_files() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(server.dir() / "git" / ".lifecycle-locks", ec))
      names.push_back(e.path().filename().string());
    return names;
  }
  bhttp::status info_refs(const std::string& npub, const std::string& id, const std::string& service) {
    const std::string target = "/" + npub + "/" + id + ".git/info/refs?service=" + service;
    return vesk::testing::http_request(server.port(), bhttp::verb::get, target).result();
  }
  // Announces `id` and pushes one commit that a state authorises.
  std::string publish_repository(const std::string& id) {
    const std::string npub = pn::encode_npub(alice.public_key());
    const auto work = server.dir() / ("work-" + id);
    vesk::testing::init_work_tree(work);
    EXPECT_TRUE(client->publish(sign(alice, 30617,
                                     {{"d", id},
                                      {"clone", "https://localhost/" + npub + "/" + id + ".git"},
                                      {"relays", "wss://localhost"}},
                                     base - 20))
                    .first)
        << server.output();
    const auto tip = vesk::testing::commit(work, id);
    const pn::Tags refs{{"d", id}, {"refs/heads/main", tip}, {"HEAD", "ref: refs/heads/main"}};
    EXPECT_TRUE(client->publish(sign(alice, 30618, refs, base - 19)).first);
    const std::string url = "http://" + server.address() + "/" + npub + "/" + id + ".git";
    auto pushed = vesk::testing::git(work, {"push", url, "main"});
    EXPECT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
    return "30617:" + alice.public_key().hex() + ":" + id;
  }
  // A deletion request of alice's naming `count` of her repositories that
  // do not exist, announcements and states by turns, after `first`.
  pn::Event deletion_of_nothing(int batch, int count, pn::Tags first = {}) {
    pn::Tags tags = std::move(first);
    for (int i = 0; i < count; ++i)
      tags.push_back({"a", std::string(i % 2 ? "30618:" : "30617:") + alice.public_key().hex() + ":none-" +
                               std::to_string(batch) + "-" + std::to_string(i)});
    return sign(alice, 5, std::move(tags), base);
  }

  const pn::Timestamp base = vesk::testing::unix_now();
  PausePoints pauses;
  ServerProcess server;
  std::optional<Client> client;
  pn::Keys alice = pn::Keys::generate();
};

TEST_F(LifecycleLocksTest, GitRequestsForRepositoriesThatDoNotExistLeaveTheLockTableAsItWas) {
  const auto coordinate = publish_repository("kept");
  ASSERT_EQ(info_refs(pn::encode_npub(alice.public_key()), "kept", "git-upload-pack"), bhttp::status::ok);
  ASSERT_EQ(lock_entries(), 0) << "the gauge is shown, and the served request left nothing";

  for (int i = 0; i < 300; ++i) {
    // Made-up names of an existing owner and of owners nobody knows.
    const std::string npub = pn::encode_npub(i % 2 ? alice.public_key() : pn::Keys::generate().public_key());
    const std::string service = i % 3 ? "git-upload-pack" : "git-receive-pack";
    ASSERT_EQ(info_refs(npub, "made-up-" + std::to_string(i), service), bhttp::status::not_found);
  }
  EXPECT_EQ(lock_entries(), 0);
  EXPECT_TRUE(lock_files().empty());

  // The table counts what is in use: the deletion of the repository holds
  // its lock, and a request for it, gone from its place, is answered at
  // once instead of waiting for that lock.
  std::future<std::pair<bool, std::string>> deleted = std::async(std::launch::async, [&] {
    return client->publish(sign(alice, 5, {{"a", coordinate}}, base));
  });
  ASSERT_TRUE(pauses.wait_reached(kRemoval)) << server.output();
  EXPECT_EQ(lock_entries(), 1);
  EXPECT_EQ(lock_files().size(), 1u);
  auto answer = std::async(std::launch::async, [&] {
    return info_refs(pn::encode_npub(alice.public_key()), "kept", "git-upload-pack");
  });
  const bool prompt = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  pauses.release(kRemoval);
  EXPECT_TRUE(prompt) << "the request waited for the deletion's lock";
  EXPECT_EQ(answer.get(), bhttp::status::not_found);
  EXPECT_TRUE(deleted.get().first) << server.output();
  EXPECT_EQ(lock_entries(), 0);
  EXPECT_TRUE(lock_files().empty());
}

TEST_F(LifecycleLocksTest, DeletionsNamingRepositoriesThatDoNotExistLeaveNoLockFiles) {
  const auto coordinate = publish_repository("doomed");
  // One request names an existing repository among 200 that do not exist:
  // only that one is locked, while its folder is removed.
  std::future<std::pair<bool, std::string>> deleted = std::async(std::launch::async, [&] {
    return client->publish(deletion_of_nothing(0, 200, {{"a", coordinate}}));
  });
  ASSERT_TRUE(pauses.wait_reached(kRemoval)) << server.output();
  EXPECT_EQ(lock_entries(), 1);
  EXPECT_EQ(lock_files().size(), 1u);
  pauses.release(kRemoval);
  EXPECT_EQ(deleted.get(), (std::pair<bool, std::string>{true, ""})) << server.output();
  EXPECT_FALSE(fs::exists(server.dir() / "git" / pn::encode_npub(alice.public_key()) / "doomed.git"));

  for (int batch = 1; batch <= 20; ++batch)
    ASSERT_EQ(client->publish(deletion_of_nothing(batch, 200)), (std::pair<bool, std::string>{true, ""}))
        << server.output();
  EXPECT_TRUE(lock_files().empty());
  EXPECT_EQ(lock_entries(), 0);
}

}  // namespace
