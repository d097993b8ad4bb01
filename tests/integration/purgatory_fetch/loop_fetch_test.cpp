// Two of our own servers on loopback: B holds an announcement and a state
// whose commit only A's repository has; B's one-second fetch loop brings the
// objects from A's clone URL and promotes the held events, so B serves them.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/git_work.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"
#include "support/signed_event.hpp"

namespace pn = platform::nostr;
using vesk::testing::sign;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;
using vesk::testing::commit;
using vesk::testing::git;
using vesk::testing::must_git;
using Client = vesk::testing::RelayClient;

namespace {

ServerOptions loopback_options() { return vesk::testing::loopback_fetch_options(); }

}  // namespace

TEST(PurgatoryLoopFetch, HeldStateIsFetchedFromAnotherServerAndPromoted) {
  ServerProcess a, b;
  ASSERT_TRUE(a.start(loopback_options())) << a.output();
  ASSERT_TRUE(b.start(loopback_options())) << b.output();

  const auto keys = pn::Keys::generate();
  const std::string npub = pn::encode_npub(keys.public_key());
  const std::string a_url = "http://127.0.0.1:" + std::to_string(a.port()) + "/" + npub + "/repo.git";
  const pn::Timestamp now = static_cast<pn::Timestamp>(std::time(nullptr));
  auto announce = [&](pn::Timestamp at) {
    return sign(keys, 30617,
                {{"d", "repo"},
                 {"clone", "https://localhost/" + npub + "/repo.git", a_url},
                 {"relays", "wss://localhost"}},
                at);
  };

  // A has the repository: announced, its state held, then pushed.
  const auto work = a.dir() / "work";
  vesk::testing::init_work_tree(work);
  std::ofstream(work / "file.txt") << "only on A\n";
  must_git(work, {"add", "file.txt"});
  const std::string tip = commit(work, "first");
  const auto state =
      sign(keys, 30618, {{"d", "repo"}, {"refs/heads/main", tip}, {"HEAD", "ref: refs/heads/main"}}, now - 5);
  const auto first = announce(now - 10);
  {
    Client on_a(a.port());
    auto published = on_a.publish(first);
    ASSERT_TRUE(published.first) << "[" << published.second << "]" << a.output();
    ASSERT_TRUE(on_a.publish(state).first) << a.output();
    auto pushed = git(work, {"push", a_url, "main"});
    ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << a.output();
    ASSERT_EQ(on_a.ids(R"({"kinds":[30618]})"), std::vector<std::string>{state.id.hex()}) << a.output();
  }

  // B only hears of it: everything stays held until the loop fetches.
  Client on_b(b.port());
  ASSERT_TRUE(on_b.publish(first).first) << b.output();
  ASSERT_TRUE(on_b.publish(state).first) << b.output();
  EXPECT_TRUE(on_b.ids(R"({"kinds":[30618]})").empty());
  // A newer announcement while a state is held queues the fetch at once
  // (the state alone would wait 180 s).
  const auto second = announce(now - 1);
  ASSERT_TRUE(on_b.publish(second).first) << b.output();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<std::string> served;
  while (std::chrono::steady_clock::now() < deadline) {
    served = on_b.ids(R"({"kinds":[30618]})");
    if (!served.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(served, std::vector<std::string>{state.id.hex()}) << b.output();
  EXPECT_EQ(on_b.ids(R"({"kinds":[30617]})"), std::vector<std::string>{second.id.hex()}) << b.output();
  // And B serves the git data it fetched.
  const std::string b_url = "http://127.0.0.1:" + std::to_string(b.port()) + "/" + npub + "/repo.git";
  auto listed = must_git(work, {"ls-remote", b_url});
  EXPECT_NE(listed.find(tip + "\trefs/heads/main"), std::string::npos) << listed << "\n" << b.output();
  EXPECT_TRUE(b.child().wait_for_output("Sync complete - removed from sync queue", std::chrono::seconds(5)))
      << b.output();

  EXPECT_EQ(b.stop(), 0) << b.output();
  EXPECT_EQ(a.stop(), 0) << a.output();
}
