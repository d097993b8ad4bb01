// Pushes to an announced repository that end early, through the binary: a
// client that goes away in the middle of its pack leaves no quarantine of
// git's behind, one whose body stalls holds the identifier's pushes no
// longer than the bound between two bytes, and a slow but steady one lands.
// What a crash left is swept at the next start.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/base/encoding.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/cut_pushes.hpp"
#include "support/git_work.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"
#include "support/signed_event.hpp"

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using vesk::testing::commit;
using vesk::testing::git;
using vesk::testing::kGenerousWait;
using vesk::testing::push_quarantines;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;
using vesk::testing::sign;
using Client = vesk::testing::RelayClient;

namespace {

const std::string kZero(40, '0');

// An announced repository "repo" whose state names `tip`, a commit of a few
// megabytes that is not on the server yet: the state is held, and a push of
// the commit needs no key.
struct Repo {
  ServerProcess server;
  pn::Keys keys = pn::Keys::generate();
  fs::path work;
  std::string tip;

  explicit Repo(const ServerOptions& options) {
    EXPECT_TRUE(server.start(options)) << server.output();
    work = server.dir() / "work";
    vesk::testing::init_work_tree(work);
    std::ofstream(work / "big.txt") << platform::random_alnum(3 << 20);
    vesk::testing::must_git(work, {"add", "big.txt"});
    tip = commit(work, "big");
    Client client(server.port());
    auto announced = client.publish(sign(keys, 30617,
                                         {{"d", "repo"},
                                          {"clone", "https://localhost/" + npub() + "/repo.git"},
                                          {"relays", "wss://localhost"}}));
    EXPECT_TRUE(announced.first) << announced.second << "\n" << server.output();
    publish_state(tip, 1);
  }

  std::string npub() const { return pn::encode_npub(keys.public_key()); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()) + "/" + npub() + "/repo.git"; }
  std::string target() const { return "/" + npub() + "/repo.git/git-receive-pack"; }
  fs::path git_root() const { return server.dir() / "git"; }

  // A state naming `at` for main, the `nth` of the test (later ones win).
  void publish_state(const std::string& at, int nth) {
    Client client(server.port());
    auto held = client.publish(sign(keys, 30618, {{"d", "repo"}, {"refs/heads/main", at}, {"HEAD", "ref: refs/heads/main"}},
                                    static_cast<pn::Timestamp>(std::time(nullptr)) - 100 + nth));
    EXPECT_TRUE(held.first) << held.second << "\n" << server.output();
  }

  // The push of `tip` as one request body: commands, then the pack.
  std::string tip_push(const std::string& capabilities = "report-status side-band-64k") const {
    return vesk::testing::push_commands(kZero, tip, "refs/heads/main", capabilities) + vesk::testing::pack_of(work, tip);
  }

  std::string served_main() {
    auto r = git(work, {"ls-remote", url(), "refs/heads/main"});
    return r.out.substr(0, r.out.find('\t'));
  }
};

ServerOptions debug_log(std::map<std::string, std::string> more = {}) {
  ServerOptions options;
  options.env = std::move(more);
  options.env["VESK_LOG_LEVEL"] = "debug";
  return options;
}

}  // namespace

TEST(CutPush, CutPacksLeaveNoQuarantineAndWhatACrashLeftGoesAtTheNextStart) {
  Repo repo(debug_log());
  const std::string body = repo.tip_push();
  const std::size_t commands = vesk::testing::push_commands(kZero, repo.tip, "refs/heads/main").size();
  vesk::testing::cut_pushes(repo.server, repo.target(), body, commands, repo.git_root(), "Git receive-pack stopped: ");
  EXPECT_EQ(repo.served_main(), "");

  auto pushed = git(repo.work, {"push", repo.url(), "main"});
  ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << repo.server.output();
  EXPECT_EQ(repo.served_main(), repo.tip);
  EXPECT_EQ(push_quarantines(repo.git_root()), std::vector<fs::path>{});
  ASSERT_EQ(repo.server.stop(), 0) << repo.server.output();

  // What a crash (or a git killed outright) leaves goes at the next start:
  // in the family, and in the repository itself, where a staged push writes.
  const fs::path view = repo.git_root() / repo.npub() / "repo.git";
  const auto left = vesk::testing::plant_push_quarantines(
      {vesk::testing::family_path(repo.git_root(), "repo") / "objects", view / "objects"});
  // Not git's quarantines: a file of that name, and a folder outside objects.
  std::ofstream(view / "objects" / "tmp_objdir-incoming-file") << "f";
  fs::create_directories(view / "tmp_objdir-incoming-outside");
  ASSERT_TRUE(repo.server.start(debug_log())) << repo.server.output();
  for (const auto& dir : left) EXPECT_FALSE(fs::exists(dir)) << dir;
  EXPECT_TRUE(fs::exists(view / "objects" / "tmp_objdir-incoming-file"));
  EXPECT_TRUE(fs::exists(view / "tmp_objdir-incoming-outside"));
  EXPECT_NE(repo.server.output().find("Removed 2 push quarantine(s) left by interrupted pushes (2000 bytes)"),
            std::string::npos)
      << repo.server.output();
  EXPECT_EQ(repo.served_main(), repo.tip);
  EXPECT_EQ(repo.server.stop(), 0) << repo.server.output();
}

TEST(CutPush, AStalledBodyHoldsTheIdentifierOnlyUntilItsBoundAndASteadyTrickleLands) {
  constexpr int kBodyIdleMs = 3000;
  Repo repo(debug_log({{"VESK_TEST", "1"}, {"VESK_TEST_HTTP_BODY_IDLE_MS", std::to_string(kBodyIdleMs)}}));
  const std::string body = repo.tip_push();

  // The first 300 KB of the pack, then silence on an open connection.
  auto stalled = vesk::testing::stall_push(repo.server, repo.target(), body, 300 * 1024, repo.git_root());

  // Another push of the identifier waits for the family, and gets it once
  // the stalled body has reached its bound.
  auto second = std::async(std::launch::async, [&] { return git(repo.work, {"push", repo.url(), "main"}); });
  if (second.wait_for(kGenerousWait) != std::future_status::ready) {
    stalled->close();  // lets the push end, whatever the server does
    FAIL() << "the second push still waits\n" << repo.server.output();
  }
  auto pushed = second.get();
  ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << repo.server.output();
  EXPECT_EQ(repo.served_main(), repo.tip);
  EXPECT_TRUE(stalled->ended_by_server(kGenerousWait));
  EXPECT_NE(repo.server.output().find("HTTP request body stalled; connection closed"), std::string::npos);
  EXPECT_EQ(push_quarantines(repo.git_root()), std::vector<fs::path>{});

  // A push that sends a few bytes at a time, each well within the bound,
  // for longer than the bound in all.
  const std::string next = commit(repo.work, "small");
  repo.publish_state(next, 2);
  const std::string trickle = vesk::testing::push_commands(repo.tip, next, "refs/heads/main", "report-status") +
                              vesk::testing::pack_of(repo.work, next + "\n^" + repo.tip);
  const auto started = std::chrono::steady_clock::now();
  auto answer = vesk::testing::trickle_push(repo.server.port(), repo.target(), trickle,
                                            std::chrono::milliseconds(kBodyIdleMs / 6));
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kBodyIdleMs));
  EXPECT_EQ(answer.result_int(), 200u);
  EXPECT_NE(answer.body().find("ok refs/heads/main"), std::string::npos) << answer.body() << repo.server.output();
  EXPECT_EQ(repo.served_main(), next);
  EXPECT_EQ(repo.server.stop(), 0) << repo.server.output();
}
