// A git that something else kills while the server keeps running (what the
// OOM killer does to the largest process), through the binary: receive-pack
// at any moment of a push, index-pack, upload-pack and pack-objects of a
// clone. What the killed git had started ends with it, what it left in the
// repository (its quarantine, temporaries, keep and lock files) goes while
// the server runs, and the owner's next push and a clone work with nothing
// left under the git data directory.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/announced_repo.hpp"
#include "support/clone_host.hpp"
#include "support/cut_pushes.hpp"
#include "support/eventually.hpp"
#include "support/git_work.hpp"
#include "support/leftovers.hpp"

namespace fs = std::filesystem;
using vesk::testing::AnnouncedRepo;
using vesk::testing::CloneHost;
using vesk::testing::debug_log;
using vesk::testing::eventually;
using vesk::testing::git;
using vesk::testing::git_temporaries;
using vesk::testing::joined;
using vesk::testing::listed;
using vesk::testing::processes_below;

namespace {

// What git leaves below the git data root `root` when it is killed: its
// temporaries and keep files, and the lock files of repositories (the
// server's own locks are none of them).
std::vector<fs::path> left_by_git(const fs::path& root) {
  auto out = git_temporaries(root);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".lock") continue;
    const std::string name = p.filename().string();
    if (p.generic_string().find("/refs/") != std::string::npos || name == "HEAD.lock" ||
        name == "packed-refs.lock" || name == "config.lock" || name == "shallow.lock")
      out.push_back(p);
  }
  return out;
}

// The processes below the server's directory but the server itself.
std::vector<std::string> gits_below(AnnouncedRepo& repo) {
  auto out = processes_below(fs::canonical(repo.server.dir()));
  const std::string server = std::to_string(repo.server.child().pid()) + ":";
  std::erase_if(out, [&](const std::string& p) { return p.starts_with(server); });
  return out;
}

// The pid of the first process below `data` whose command line holds
// `needle`, once there is one; -1 when none comes.
pid_t process_with(const fs::path& data, const std::string& needle) {
  pid_t found = -1;
  (void)eventually([&] {
    for (const auto& p : processes_below(data))
      if (p.find(needle) != std::string::npos) found = std::stoi(p);
    return found > 0;
  });
  return found;
}

// Nothing of git runs below the server's directory and nothing git left is
// under its git data root, also a moment later (nothing writes there).
void expect_nothing_left(AnnouncedRepo& repo) {
  EXPECT_TRUE(eventually([&] { return gits_below(repo).empty(); })) << joined(gits_below(repo));
  EXPECT_TRUE(eventually([&] { return left_by_git(repo.git_root()).empty(); }))
      << listed(left_by_git(repo.git_root())) << repo.server.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(left_by_git(repo.git_root()), std::vector<fs::path>{}) << listed(left_by_git(repo.git_root()));
}

// The owner pushes `tip` and clones the repository: both work.
void expect_push_and_clone(AnnouncedRepo& repo, const std::string& tip) {
  auto pushed = git(repo.work, {"push", repo.url(), "main"});
  ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << repo.server.output();
  EXPECT_EQ(repo.served_main(), tip);
  const fs::path clone = repo.server.dir() / ("clone-" + platform::random_alnum(6));
  auto cloned = git(repo.server.dir(), {"clone", "--quiet", repo.url(), clone.string()});
  ASSERT_TRUE(cloned.ok) << cloned.err << "\n" << repo.server.output();
  EXPECT_EQ(vesk::testing::must_git(clone, {"rev-parse", "HEAD"}), tip);
  EXPECT_EQ(left_by_git(repo.git_root()), std::vector<fs::path>{}) << listed(left_by_git(repo.git_root()));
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
