// Two maintainers of one repository, each with a repository of their own on
// the server: refs move only to the newest state either of them signed. A
// push matched by an older held state is refused, and a state applied
// beside a newer push never puts a repository back behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/binary_run.hpp"
#include "support/eventually.hpp"
#include "support/git_work.hpp"
#include "support/pause_points.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"
#include "support/signed_event.hpp"

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using vesk::testing::commit;
using vesk::testing::eventually;
using vesk::testing::git;
using vesk::testing::must_git;
using vesk::testing::PausePoints;
using vesk::testing::RelayClient;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;
using vesk::testing::sign;

namespace {

// m1 and m2 each announce "repo" and name the other a maintainer, so both
// sign states for both repositories.
struct Family {
  pn::Keys m1 = pn::Keys::generate(), m2 = pn::Keys::generate();
  std::string npub1 = pn::encode_npub(m1.public_key()), npub2 = pn::encode_npub(m2.public_key());
  pn::Timestamp now = static_cast<pn::Timestamp>(std::time(nullptr));
  fs::path work;

  void announce(const ServerProcess& server) {
    RelayClient client(server.port());
    for (auto [keys, npub, other] : {std::tuple{&m1, npub1, &m2}, std::tuple{&m2, npub2, &m1}}) {
      auto ok = client.publish(sign(*keys, 30617,
                                    {{"d", "repo"},
                                     {"clone", "https://localhost/" + npub + "/repo.git"},
                                     {"relays", "wss://localhost"},
                                     {"maintainers", other->public_key().hex()}},
                                    now - 100));
      ASSERT_TRUE(ok.first) << ok.second << server.output();
    }
  }
  pn::Event state(const pn::Keys& keys, const std::string& tip, pn::Timestamp at) const {
    return sign(keys, 30618, {{"d", "repo"}, {"refs/heads/main", tip}, {"HEAD", "ref: refs/heads/main"}}, at);
  }
  std::string url(const ServerProcess& server, const std::string& npub) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + "/" + npub + "/repo.git";
  }
  std::string main_of(const ServerProcess& server, const std::string& npub) const {
    return must_git(server.dir() / "git" / npub / "repo.git", {"rev-parse", "refs/heads/main"});
  }
  // m2's state for `tip`, held, then stored by m2's push of it.
  void publish_and_push(const ServerProcess& server, const std::string& tip, pn::Timestamp at) {
    RelayClient client(server.port());
    auto held = client.publish(state(m2, tip, at));
    ASSERT_TRUE(held.first) << held.second << server.output();
    auto pushed = git(work, {"push", url(server, npub2), "main"});
    ASSERT_TRUE(pushed.ok) << pushed.err << server.output();
  }
};

// Queues an authorization-integrity check of "repo" on the running server
// and returns its completion line.
std::string integrity_summary(ServerProcess& server) {
  const auto from = server.output().size();
  auto queued = vesk::testing::run_binary(server.dir(), {"integrity-check", "repo"},
                                          {{"VESK_GIT_DATA_PATH", (server.dir() / "git").string()}});
  EXPECT_EQ(queued.status, 0) << queued.err;
  const std::string needle = "Manual Git authorization-integrity request completed";
  EXPECT_TRUE(server.child().wait_until(
      [&](const std::string& out) {
        auto at = out.find(needle, from);
        return at != std::string::npos && out.find('\n', at) != std::string::npos;
      },
      std::chrono::seconds(90)))
      << server.output();
  const std::string out = server.output();
  const auto at = out.find(needle, from);
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

// A push through git on a loaded machine.
constexpr std::chrono::seconds kPushWait{120};

void expect_healthy(const std::string& summary) {
  for (const char* field : {"views_checked=2", "healthy=2", "repair_needed=0", "manual_inspection=0", "failed=0"})
    EXPECT_NE(summary.find(field), std::string::npos) << field << " in " << summary;
}

}  // namespace

TEST(NewestState, APushMatchedOnlyByAnOlderHeldStateIsRefused) {
  ServerProcess server;
  ServerOptions options;
  options.env = {{"VESK_TEST", "1"}};
  ASSERT_TRUE(server.start(options)) << server.output();
  Family f;
  f.work = server.dir() / "work";
  vesk::testing::init_work_tree(f.work);
  ASSERT_NO_FATAL_FAILURE(f.announce(server));

  const std::string b = commit(f.work, "B");
  const auto newer = f.state(f.m2, b, f.now - 5);
  {
    RelayClient client(server.port());
    ASSERT_TRUE(client.publish(newer).first) << server.output();
  }
  auto pushed = git(f.work, {"push", f.url(server, f.npub2), "main"});
  ASSERT_TRUE(pushed.ok) << pushed.err << server.output();
  EXPECT_EQ(f.main_of(server, f.npub1), b);
  EXPECT_EQ(f.main_of(server, f.npub2), b);

  // m1's clock is behind: its state for A, built on B, is signed earlier
  // than m2's and waits in purgatory for A.
  const std::string a = commit(f.work, "A");
  const auto older = f.state(f.m1, a, f.now - 20);
  {
    RelayClient client(server.port());
    auto held = client.publish(older);
    ASSERT_TRUE(held.first) << held.second << server.output();
  }
  auto refused = git(f.work, {"push", f.url(server, f.npub1), "main"});
  EXPECT_FALSE(refused.ok) << server.output();
  EXPECT_NE(refused.err.find("authorisation failed: Matching state event " + older.id.hex() +
                             " in purgatory is outdated: newer state event " + newer.id.hex() +
                             " from an authorized publisher is stored"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(f.main_of(server, f.npub1), b);
  EXPECT_EQ(f.main_of(server, f.npub2), b);

  // The held older state defers nothing: both views are what the newest
  // stored state says.
  expect_healthy(integrity_summary(server));
  EXPECT_EQ(server.stop(), 0) << server.output();
}

// m1's state for the current tip arrives with its objects present and is
// applied at once; m2's newer state and its push land while m1's is held at
// the named point. Before the family's lease the push goes ahead and m1's
// state, judged again under the lease, moves nothing; under the lease the
// push waits for it. Either way both repositories end at m2's push.
TEST(NewestState, AStateAppliedBesideANewerPushLeavesNoRepositoryBehind) {
  for (const std::string point : {"state_policy_before_lease", "state_policy_under_lease"}) {
    SCOPED_TRACE(point);
    const bool push_waits = point == "state_policy_under_lease";
    ServerProcess server;
    PausePoints pauses;
    ServerOptions options;
    options.env = pauses.env({point});
    options.env["VESK_LOG_LEVEL"] = "debug";
    ASSERT_TRUE(server.start(options)) << server.output();
    Family f;
    f.work = server.dir() / "work";
    vesk::testing::init_work_tree(f.work);
    ASSERT_NO_FATAL_FAILURE(f.announce(server));
    const std::string tip = commit(f.work, "tip");
    ASSERT_NO_FATAL_FAILURE(f.publish_and_push(server, tip, f.now - 30));

    // Whatever fails, the point is let go and the clients are waited for.
    struct Clients {
      const PausePoints& pauses;
      std::string point;
      std::vector<std::thread> threads;
      ~Clients() {
        pauses.release(point);
        for (auto& t : threads) t.join();
      }
    } clients{pauses, point, {}};

    std::pair<bool, std::string> old_answer;
    clients.threads.emplace_back([&] {
      RelayClient client(server.port(), "/", 0);
      old_answer = client.publish(f.state(f.m1, tip, f.now - 20));
    });
    ASSERT_TRUE(pauses.wait_reached(point)) << server.output();

    const std::string m1 = commit(f.work, "M1");
    const auto newest = f.state(f.m2, m1, f.now - 10);
    {
      RelayClient client(server.port());
      auto held = client.publish(newest);
      ASSERT_TRUE(held.first) << held.second << server.output();
    }
    const auto from = server.output().size();
    std::atomic<bool> pushed_done{false};
    vesk::testing::GitRun pushed;
    clients.threads.emplace_back([&] {
      pushed = git(f.work, {"push", f.url(server, f.npub2), "main"});
      pushed_done = true;
    });
    if (push_waits) {
      // The push has reached the server and waits for the lease m1's state
      // holds: it is not authorised, and git has not finished.
      ASSERT_TRUE(server.child().wait_until(
          [&](const std::string& out) { return out.find("Handling receive-pack for", from) != std::string::npos; },
          std::chrono::seconds(60)))
          << server.output();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_FALSE(pushed_done.load());
      EXPECT_EQ(server.output().find("Push authorized for repo", from), std::string::npos) << server.output();
    } else {
      // Nothing holds the push: it lands while m1's state is still held.
      ASSERT_TRUE(eventually([&] { return pushed_done.load(); }, kPushWait)) << server.output();
      EXPECT_TRUE(pushed.ok) << pushed.err << server.output();
      EXPECT_EQ(f.main_of(server, f.npub1), m1);
      EXPECT_EQ(f.main_of(server, f.npub2), m1);
    }
    pauses.release(point);
    ASSERT_TRUE(eventually([&] { return pushed_done.load(); }, kPushWait)) << server.output();
    clients.threads.back().join();
    clients.threads.pop_back();
    clients.threads.front().join();
    clients.threads.clear();
    EXPECT_TRUE(pushed.ok) << pushed.err << server.output();
    EXPECT_TRUE(old_answer.first) << old_answer.second << server.output();

    EXPECT_EQ(f.main_of(server, f.npub1), m1) << server.output();
    EXPECT_EQ(f.main_of(server, f.npub2), m1) << server.output();
    RelayClient client(server.port());
    auto stored = client.ids(R"({"kinds":[30618],"authors":[")" + f.m2.public_key().hex() + R"("]})");
    EXPECT_EQ(stored, std::vector<std::string>{newest.id.hex()}) << server.output();
    expect_healthy(integrity_summary(server));
    EXPECT_EQ(server.stop(), 0) << server.output();
  }
}

// m2's newer state is aligned by its push but not stored yet when m1's
// older state arrives with its objects present: m1's state finds the newer
// one still held, its commits landed, and moves nothing.
TEST(NewestState, AStateAppliedWhileANewerOneIsBeingStoredMovesNothing) {
  const std::string point = "state_promotion_before_save";
  ServerProcess server;
  PausePoints pauses;
  ServerOptions options;
  options.env = pauses.env({point});
  ASSERT_TRUE(server.start(options)) << server.output();
  Family f;
  f.work = server.dir() / "work";
  vesk::testing::init_work_tree(f.work);
  ASSERT_NO_FATAL_FAILURE(f.announce(server));

  struct Push {
    std::atomic<bool> done{false};
    vesk::testing::GitRun run;
    std::thread thread;
    std::vector<std::thread> helpers;  // other clients meanwhile
    ~Push() {
      if (thread.joinable()) thread.join();
      for (auto& t : helpers) t.join();
    }
  };
  // Whatever fails, the point is let go before the pushes are waited for.
  struct Release {
    const PausePoints& pauses;
    std::string point;
    ~Release() { pauses.release(point); }
  };
  auto push_main = [&](Push& p) {
    p.thread = std::thread([&] {
      p.run = git(f.work, {"push", f.url(server, f.npub2), "main"});
      p.done = true;
    });
  };

  // The first state passes the point once, which is then armed again.
  const std::string tip = commit(f.work, "tip");
  {
    RelayClient client(server.port());
    ASSERT_TRUE(client.publish(f.state(f.m2, tip, f.now - 30)).first) << server.output();
  }
  {
    Push first;
    Release release{pauses, point};
    push_main(first);
    ASSERT_TRUE(pauses.wait_reached(point)) << server.output();
  }
  pauses.reset(point);
  ASSERT_EQ(f.main_of(server, f.npub1), tip);

  const std::string m1 = commit(f.work, "M1");
  const auto newest = f.state(f.m2, m1, f.now - 10);
  {
    RelayClient client(server.port());
    ASSERT_TRUE(client.publish(newest).first) << server.output();
  }
  Push second;
  Release release{pauses, point};
  push_main(second);
  ASSERT_TRUE(pauses.wait_reached(point)) << server.output();
  EXPECT_EQ(f.main_of(server, f.npub1), m1);
  EXPECT_EQ(f.main_of(server, f.npub2), m1);

  // m1's state is answered while m2's is still held at the point: it moved
  // no repository, so nothing it did waits for that promotion.
  const auto older = f.state(f.m1, tip, f.now - 20);
  std::atomic<bool> answered{false};
  std::pair<bool, std::string> answer;
  second.helpers.emplace_back([&] {
    RelayClient client(server.port(), "/", 0);
    answer = client.publish(older);
    answered = true;
  });
  ASSERT_TRUE(eventually([&] { return answered.load(); }, std::chrono::seconds(60))) << server.output();
  EXPECT_TRUE(answer.first) << answer.second << server.output();
  EXPECT_NE(server.output().find("Processed state event with git data already available identifier=\"repo\" "
                                 "event_id=\"" + older.id.hex() + "\" repos_synced=0 "),
            std::string::npos)
      << server.output();
  EXPECT_EQ(f.main_of(server, f.npub1), m1) << server.output();
  EXPECT_EQ(f.main_of(server, f.npub2), m1) << server.output();

  pauses.release(point);
  ASSERT_TRUE(eventually([&] { return second.done.load(); }, kPushWait)) << server.output();
  EXPECT_TRUE(second.run.ok) << second.run.err << server.output();
  EXPECT_EQ(f.main_of(server, f.npub1), m1);
  EXPECT_EQ(f.main_of(server, f.npub2), m1);
  RelayClient client(server.port());
  auto stored = client.ids(R"({"kinds":[30618],"authors":[")" + f.m2.public_key().hex() + R"("]})");
  EXPECT_EQ(stored, std::vector<std::string>{newest.id.hex()}) << server.output();
  expect_healthy(integrity_summary(server));
  EXPECT_EQ(server.stop(), 0) << server.output();
}
