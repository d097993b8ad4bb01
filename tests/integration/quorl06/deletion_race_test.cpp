// A pull request deleted by its author while its contributor pushes its ref
// to the contributor endpoint, through the running binary: whichever comes
// first, no refs/nostr/<id> of it stays in any repository and no staging
// record either; a push after the deletion is refused.
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/git_work.hpp"
#include "support/pause_points.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using vesk::testing::commit;
using vesk::testing::git;
using vesk::testing::PausePoints;
using vesk::testing::ServerProcess;
using Client = vesk::testing::RelayClient;

namespace {

constexpr const char* kChecked = "prs_push_checked";

pn::Event signed_event(const pn::Keys& keys, pn::Kind kind, pn::Tags tags) {
  auto event = pn::EventBuilder(kind, "").tags(std::move(tags)).sign(keys);
  EXPECT_TRUE(event) << event.error().display();
  return *event;
}

// A server with the contributor endpoint on, an owner's repository "repo"
// served, and a contributor's work tree.
class DeletionRace : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::testing::ServerOptions options;
    options.env = pauses.env({kChecked});
    options.env["VESK_QUORL06_ENABLE"] = "true";
    ASSERT_TRUE(server.start(options)) << server.output();
    work = server.dir() / "work";
    vesk::testing::init_work_tree(work);
    const std::string base = commit(work, "base");
    const std::string npub = pn::encode_npub(owner.public_key());
    Client client(server.port());
    ASSERT_TRUE(client
                    .publish(signed_event(owner, 30617,
                                          {{"d", "repo"},
                                           {"clone", "https://localhost/" + npub + "/repo.git"},
                                           {"relays", "wss://localhost"}}))
                    .first)
        << server.output();
    const pn::Tags state{{"d", "repo"}, {"refs/heads/main", base}, {"HEAD", "ref: refs/heads/main"}};
    ASSERT_TRUE(client.publish(signed_event(owner, 30618, state)).first) << server.output();
    ASSERT_TRUE(git(work, {"push", url("/" + npub + "/repo.git"), "main"}).ok) << server.output();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server.port()) + path; }
  std::string prs_url() const { return url("/prs/" + pn::encode_npub(contributor.public_key()) + "/repo.git"); }
  std::string owner_url() const { return url("/" + pn::encode_npub(owner.public_key()) + "/repo.git"); }
  fs::path prs_path() const { return server.dir() / "git" / "prs" / contributor.public_key().hex() / "repo.git"; }

  // A new commit and its pull request, published and stored.
  std::pair<std::string, pn::Event> published(const std::string& label) {
    const std::string tip = commit(work, label);
    const std::string clone = "https://localhost/prs/" + pn::encode_npub(contributor.public_key()) + "/repo.git";
    auto pr = signed_event(contributor, 1618,
                           {{"a", "30617:" + owner.public_key().hex() + ":repo"}, {"c", tip}, {"clone", clone}});
    Client client(server.port());
    auto answer = client.publish(pr);
    EXPECT_TRUE(answer.first) << answer.second << "\n" << server.output();
    EXPECT_EQ(client.ids(R"({"ids":[")" + pr.id.hex() + R"("]})").size(), 1u);
    return {tip, pr};
  }

  vesk::testing::GitRun push(const std::string& tip, const pn::Event& pr) {
    return git(work, {"push", "--porcelain", prs_url(), tip + ":refs/nostr/" + pr.id.hex()});
  }

  pn::Event deletion_of(const pn::Event& pr) const { return signed_event(contributor, 5, {{"e", pr.id.hex()}}); }

  // No ref of `pr` in the contributor repository (when it is there at all)
  // nor in the owner's, no staging record, and the event not served; true
  // once all of that holds, within a generous time for the staging
  // maintenance that follows a push.
  bool leaves_nothing(const pn::Event& pr) {
    const std::string ref = "refs/nostr/" + pr.id.hex();
    const auto staging = server.dir() / "git" / ".quorl" / "staging";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      std::error_code ec;
      const bool prs_ref = fs::exists(prs_path()) && !git(prs_path(), {"for-each-ref", ref}).out.empty();
      const bool owner_ref = !git(work, {"ls-remote", owner_url(), ref}).out.empty();
      const bool staged = fs::exists(staging, ec) && !fs::is_empty(staging, ec);
      Client client(server.port());
      const bool served = !client.ids(R"({"ids":[")" + pr.id.hex() + R"("]})").empty();
      if (!prs_ref && !owner_ref && !staged && !served) return true;
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "prs ref " << prs_ref << ", owner ref " << owner_ref << ", staged " << staged << ", served "
                      << served;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  PausePoints pauses;
  ServerProcess server;
  pn::Keys owner = pn::Keys::generate();
  pn::Keys contributor = pn::Keys::generate();
  fs::path work;
};

TEST_F(DeletionRace, APushAfterTheDeletionIsRefused) {
  const auto [tip, pr] = published("deleted first");
  Client client(server.port());
  ASSERT_TRUE(client.publish(deletion_of(pr)).first) << server.output();
  auto pushed = push(tip, pr);
  EXPECT_FALSE(pushed.ok) << pushed.out;
  EXPECT_NE(pushed.err.find("QUORL-06: refs/nostr/" + pr.id.hex() + ": this event is deleted"), std::string::npos)
      << pushed.err;
  EXPECT_TRUE(leaves_nothing(pr)) << server.output();
  EXPECT_EQ(server.stop(), 0) << server.output();
}

// The push has looked for a deletion and is held there, before git runs;
// the deletion comes meanwhile and waits for the push to end.
TEST_F(DeletionRace, ADeletionDuringThePushRemovesWhatThePushWrote) {
  const auto [tip, pr] = published("pushed first");
  vesk::testing::GitRun pushed;
  std::thread pusher([&, tip = tip, pr = pr] { pushed = push(tip, pr); });
  ASSERT_TRUE(pauses.wait_reached(kChecked)) << server.output();
  Client deleter(server.port());
  const auto request = deletion_of(pr);
  deleter.send("[\"EVENT\"," + request.to_json() + "]");
  pauses.release(kChecked);
  pusher.join();
  const auto answer = deleter.recv();
  ASSERT_EQ(answer.size(), 4u) << boost::json::serialize(answer);
  EXPECT_EQ(answer[0].as_string(), "OK");
  EXPECT_TRUE(answer[2].as_bool()) << boost::json::serialize(answer);
  EXPECT_TRUE(leaves_nothing(pr)) << server.output();
  EXPECT_EQ(server.stop(), 0) << server.output();
}

// Sent at the same instant, one or the other first, a few times.
TEST_F(DeletionRace, ADeletionAndAPushSentTogetherLeaveNothing) {
  pauses.release(kChecked);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const auto [tip, pr] = published("together " + std::to_string(round));
    const auto request = deletion_of(pr);
    Client deleter(server.port());
    const std::string text = "[\"EVENT\"," + request.to_json() + "]";
    vesk::testing::GitRun pushed;
    std::thread pusher;
    if (round % 2 == 0) {
      pusher = std::thread([&, tip = tip, pr = pr] { pushed = push(tip, pr); });
      deleter.send(text);
    } else {
      deleter.send(text);
      pusher = std::thread([&, tip = tip, pr = pr] { pushed = push(tip, pr); });
    }
    const auto answer = deleter.recv();
    pusher.join();
    EXPECT_EQ(answer.size(), 4u) << boost::json::serialize(answer);
    if (!pushed.ok) {
      EXPECT_NE(pushed.err.find("this event is deleted"), std::string::npos) << pushed.err;
    }
    EXPECT_TRUE(leaves_nothing(pr)) << server.output();
  }
  EXPECT_EQ(server.stop(), 0) << server.output();
}

}  // namespace
