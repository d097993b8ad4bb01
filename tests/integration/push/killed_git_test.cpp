// A git that something else kills while the server keeps running (what the
// OOM killer does to the largest process), through the binary: receive-pack
// at any moment of a push, index-pack, upload-pack and pack-objects of a
// clone, the git that holds an atomic push's ref locks. What the killed git
// had started ends with it, what it left in the repository (its quarantine,
// temporaries, keep and lock files) goes while the server runs, a push whose
// ref locks did not hold answers no "ok" for what they guarded, and the
// owner's next push and a clone work with nothing left under the git data
// directory.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/announced_repo.hpp"
#include "support/clone_host.hpp"
#include "support/git_http_client.hpp"
#include "support/cut_pushes.hpp"
#include "support/eventually.hpp"
#include "support/git_work.hpp"
#include "support/leftovers.hpp"
#include "support/server_gits.hpp"

namespace fs = std::filesystem;
using Client = vesk::testing::RelayClient;
using vesk::testing::AnnouncedRepo;
using vesk::testing::CloneHost;
using vesk::testing::debug_log;
using vesk::testing::eventually;
using vesk::testing::expect_nothing_left;
using vesk::testing::expect_push_and_clone;
using vesk::testing::git;
using vesk::testing::joined;
using vesk::testing::process_with;
using vesk::testing::processes_below;
using vesk::testing::pkt;

namespace {

const std::string kZero(40, '0');

// The report-status lines of a push answer without side-band: "ok ..." and
// "ng ..." each, as the client reads them.
std::vector<std::string> ref_lines(const std::string& body) {
  std::vector<std::string> out;
  std::string_view rest(body);
  while (rest.size() >= 4) {
    const std::size_t len = std::stoul(std::string(rest.substr(0, 4)), nullptr, 16);
    if (len < 4 || len > rest.size()) break;
    std::string line(rest.substr(4, len - 4));
    rest.remove_prefix(len);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.starts_with("ok ") || line.starts_with("ng ")) out.push_back(line);
  }
  return out;
}

}  // namespace


TEST(KilledGit, AGitKilledDuringAPushEndsWithWhatItStartedAndLeavesNothing) {
  // What is killed, and when: receive-pack while it unpacks a pack of a few
  // objects (at random), while its index-pack writes a large one (held
  // there, stopped, so that the kill lands in its work every time), or
  // while it holds the branch's lock (made as git makes it, just before the
  // kill); or the index-pack itself. Then the client either sends the rest
  // of its push or goes.
  enum class Victim { ReceivePack, IndexPack };
  const struct {
    const char* what;
    bool many_objects;  // a pack that index-pack takes (100 objects or more)
    Victim victim;
    bool stop_index_pack;
    bool holding_the_lock;
    bool client_goes_on;
  } cases[] = {
      {"receive-pack at random, the client goes on", false, Victim::ReceivePack, false, false, true},
      {"receive-pack at random, the client goes", false, Victim::ReceivePack, false, false, false},
      {"receive-pack at index-pack's moment", true, Victim::ReceivePack, true, false, false},
      {"receive-pack holding refs/heads/main.lock", true, Victim::ReceivePack, true, true, true},
      {"index-pack", true, Victim::IndexPack, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AnnouncedRepo repo(debug_log());
    std::string tip = repo.tip;
    std::string body = repo.tip_push();
    if (c.many_objects) {
      tip = vesk::testing::commit_many_objects(repo.work, 1 << 20);
      repo.publish_state(tip, 2);
      body = vesk::testing::push_commands(std::string(40, '0'), tip, "refs/heads/main", "report-status") +
             vesk::testing::pack_of(repo.work, tip);
    }
    const fs::path data = fs::canonical(repo.server.dir());
    const std::size_t sent = c.many_objects ? body.size() - 1 : body.size() / 2;
    auto client = vesk::testing::stall_push(repo.server, repo.target(), body, sent, repo.git_root());
    const pid_t receive_pack = process_with(data, " receive-pack --stateless-rpc");
    ASSERT_GT(receive_pack, 0) << joined(processes_below(data));
    pid_t index_pack = -1;
    if (c.many_objects) {
      index_pack = process_with(data, " index-pack ");
      ASSERT_GT(index_pack, 0) << joined(processes_below(data));
      if (c.stop_index_pack) ASSERT_EQ(::kill(index_pack, SIGSTOP), 0);
    }
    if (c.holding_the_lock) {
      const fs::path lock = repo.git_root() / repo.npub() / "repo.git" / "refs" / "heads" / "main.lock";
      fs::create_directories(lock.parent_path());
      std::ofstream(lock) << tip << "\n";
    }
    ASSERT_EQ(::kill(c.victim == Victim::ReceivePack ? receive_pack : index_pack, SIGKILL), 0);
    if (c.client_goes_on) {
      (void)client->send(body.substr(sent));
    }
    // However the push ends, git does not run on, and nothing of it stays.
    EXPECT_TRUE(eventually([&] { return !vesk::testing::running(receive_pack); })) << joined(processes_below(data));
    if (index_pack > 0) EXPECT_TRUE(eventually([&] { return !vesk::testing::running(index_pack); }));
    if (!c.client_goes_on) client->close();
    expect_nothing_left(repo);
    client.reset();
    expect_push_and_clone(repo, tip);
    EXPECT_EQ(repo.server.stop(), 0) << repo.server.output();
  }
}

TEST(KilledGit, AGitKilledDuringACloneEndsWithWhatItStartedAndLeavesNothing) {
  const struct {
    const char* what;
    const char* victim;  // in its command line
  } cases[] = {
      {"upload-pack", " upload-pack --stateless-rpc"},
      {"pack-objects", " pack-objects "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AnnouncedRepo repo(debug_log());
    // A large history on the server, and a clone of it through a slow host,
    // so that git is still sending when the kill comes.
    const std::string big = vesk::testing::commit_many_objects(repo.work, 16 << 20);
    repo.publish_state(big, 2);
    auto pushed = git(repo.work, {"push", repo.url(), "main"});
    ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << repo.server.output();
    CloneHost host;
    host.forward_to(repo.server.port());
    host.throttle(256 << 10);
    const fs::path data = fs::canonical(repo.server.dir());
    const fs::path slow_clone = repo.server.dir() / "slow-clone";
    auto clone = std::async(std::launch::async, [&] {
      return git(repo.server.dir(), {"clone", "--quiet", host.url("/" + repo.npub() + "/repo.git"), slow_clone.string()});
    });
    const pid_t victim = process_with(data, c.victim);
    ASSERT_GT(victim, 0) << joined(processes_below(data));
    ASSERT_EQ(::kill(victim, SIGKILL), 0);
    host.throttle(0);
    EXPECT_FALSE(clone.get().ok);
    expect_nothing_left(repo);
    const std::string next = vesk::testing::commit(repo.work, "after the kill");
    repo.publish_state(next, 3);
    expect_push_and_clone(repo, next);
    EXPECT_EQ(repo.server.stop(), 0) << repo.server.output();
  }
}

TEST(KilledGit, ARefLockGitThatDoesNotHoldFailsTheRefsItGuardedAndLeavesNothing) {
  // An atomic push that deletes a branch already gone, sends main at the
  // commit it is at and makes a new branch: git receive-pack gets only the
  // new branch, while `git update-ref --stdin -z` holds the other two
  // locked. That git is killed before the push's end (the answer then has
  // no "ok", the new branch does not land), or stopped for good (its locks
  // still keep every other writer out: the push lands whole, and the
  // stopped git ends once the push lets go of it). Its lock files go either
  // way, and the owner's next push of main lands.
  const struct {
    const char* what;
    int signal;
    bool lands;
  } cases[] = {
      {"killed before the push's end", SIGKILL, false},
      {"stopped for good", SIGSTOP, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AnnouncedRepo repo(debug_log());
    auto pushed = git(repo.work, {"push", repo.url(), "main"});
    ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << repo.server.output();
    vesk::testing::must_git(repo.work, {"checkout", "--quiet", "-b", "topic"});
    const std::string topic = vesk::testing::commit(repo.work, "topic");
    vesk::testing::must_git(repo.work, {"checkout", "--quiet", "main"});
    Client relay(repo.server.port());
    const auto now = static_cast<platform::nostr::Timestamp>(std::time(nullptr));
    ASSERT_TRUE(relay.publish(vesk::testing::sign(repo.keys, 30618,
                                                  {{"d", "repo"},
                                                   {"refs/heads/main", repo.tip},
                                                   {"refs/heads/topic", topic},
                                                   {"HEAD", "ref: refs/heads/main"}},
                                                  now - 50))
                    .first);
    const std::string body = pkt(repo.tip + " " + repo.tip + " refs/heads/main" + std::string(1, '\0') +
                                 "report-status atomic\n") +
                             pkt(repo.tip + " " + kZero + " refs/heads/gone\n") +
                             pkt(kZero + " " + topic + " refs/heads/topic\n") + "0000" +
                             vesk::testing::pack_of(repo.work, topic + "\n^" + repo.tip);
    // All of the body but its last byte; the lock git's fate; the last byte.
    const fs::path data = fs::canonical(repo.server.dir());
    pid_t locker = -1;
    int piece = 0;
    vesk::testing::BodyPieces pieces = [&]() -> std::optional<std::string> {
      switch (piece++) {
        case 0: return body.substr(0, body.size() - 1);
        case 1:
          locker = process_with(data, "update-ref --stdin -z");
          if (locker > 0 && ::kill(locker, c.signal) == 0 && c.signal == SIGKILL)
            (void)eventually([&] { return !vesk::testing::running(locker); });
          return body.substr(body.size() - 1);
        default: return std::nullopt;
      }
    };
    auto answer = vesk::testing::http_post_pieces(repo.server.port(), repo.target(), body.size(), pieces,
                                                  {{"Content-Type", "application/x-git-receive-pack-request"}});
    ASSERT_GT(locker, 0) << joined(processes_below(data));
    EXPECT_EQ(answer.result_int(), 200u);
    const auto lines = ref_lines(answer.body());
    const std::vector<std::string> expected =
        c.lands ? std::vector<std::string>{"ok refs/heads/main", "ok refs/heads/gone", "ok refs/heads/topic"}
                : std::vector<std::string>{"ng refs/heads/main ref lock lost", "ng refs/heads/gone ref lock lost",
                                           "ng refs/heads/topic atomic push failure"};
    EXPECT_EQ(lines, expected) << answer.body() << repo.server.output();
    auto served = git(repo.work, {"ls-remote", repo.url(), "refs/heads/topic"});
    EXPECT_EQ(served.out.substr(0, served.out.find('\t')), c.lands ? topic : "") << served.err;
    EXPECT_TRUE(eventually([&] { return !vesk::testing::running(locker); }));
    expect_nothing_left(repo);
    const std::string next = vesk::testing::commit(repo.work, "after the lock git");
    platform::nostr::Tags refs{{"d", "repo"}, {"refs/heads/main", next}, {"HEAD", "ref: refs/heads/main"}};
    if (c.lands) refs.push_back({"refs/heads/topic", topic});
    ASSERT_TRUE(relay.publish(vesk::testing::sign(repo.keys, 30618, refs, now - 10)).first);
    expect_push_and_clone(repo, next);
    EXPECT_EQ(repo.server.stop(), 0) << repo.server.output();
  }
}
