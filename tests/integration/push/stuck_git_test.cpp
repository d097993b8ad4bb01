// A git that stops for good (SIGSTOP, never continued: what a git stuck on a
// hung disk looks like) while the server keeps running, through the binary:
// index-pack or receive-pack in the middle of a push's pack, upload-pack in
// the middle of a clone. Once its client is killed, the stuck git and what
// it started end within moments and the repository's locks (the family's
// write lease, its lifecycle lock) are released; while its client waits, the
// push ends at the body's bound and the clone at git's output bound. Either
// way nothing is left and the owner's next push lands. Honest slowness (a
// git that pauses within the bound, a slow clone with progress) still ends
// well.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/spawn.hpp"
#include "support/announced_repo.hpp"
#include "support/clone_host.hpp"
#include "support/eventually.hpp"
#include "support/git_work.hpp"
#include "support/leftovers.hpp"
#include "support/metrics_scrape.hpp"
#include "support/server_gits.hpp"

namespace fs = std::filesystem;
using vesk::testing::AnnouncedRepo;
using vesk::testing::CloneHost;
using vesk::testing::debug_log;
using vesk::testing::eventually;
using vesk::testing::joined;
using vesk::testing::kGenerousWait;
using vesk::testing::process_with;
using vesk::testing::processes_below;

namespace {

// A stock git client (a push or a clone) in a process group of its own, so
// that the test can kill it with everything it started, as a user's ^C or
// a dying machine would.
class GitClient {
 public:
  GitClient(const fs::path& dir, std::vector<std::string> args) {
    platform::process::Command cmd("git", std::move(args));
    cmd.cwd = dir;
    cmd.env("GIT_TERMINAL_PROMPT", "0").env("GIT_CONFIG_NOSYSTEM", "1").env("HOME", dir.string());
    cmd.stdout_mode = platform::process::Stdio::Null;
    cmd.stderr_mode = platform::process::Stdio::Null;
    cmd.new_process_group = true;
    auto spawned = platform::process::spawn(cmd);
    EXPECT_TRUE(spawned) << spawned.error().display();
    if (spawned) pid_ = spawned->pid;
  }
  GitClient(const GitClient&) = delete;
  GitClient& operator=(const GitClient&) = delete;
  ~GitClient() {
    kill();
    (void)ended(kGenerousWait);
  }

  void kill() {
    if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
  }
  // Whether it has ended (and how, in `ok`) within `within`.
  bool ended(std::chrono::milliseconds within) {
    if (pid_ <= 0) return true;
    return eventually([&] {
      if (reaped_) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
      reaped_ = true;
      ok_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      return true;
    }, within);
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool ok_ = false;
};

long gauge(AnnouncedRepo& repo, const std::string& name) { return vesk::testing::gauge_on(repo.server.port(), name); }

// The family's write lease and the repository's lifecycle lock are free.
bool locks_released(AnnouncedRepo& repo) {
  return gauge(repo, "vesk_family_write_locks") == 0 && gauge(repo, "vesk_repository_lifecycle_locks") == 0;
}

// The bounds for a test: the body's and git's output bound both `ms`.
vesk::testing::ServerOptions bounds(long ms) {
  return debug_log({{"VESK_TEST", "1"},
                    {"VESK_TEST_HTTP_BODY_IDLE_MS", std::to_string(ms)},
                    {"VESK_TEST_HTTP_GIT_OUTPUT_IDLE_MS", std::to_string(ms)}});
}

// Pushes a commit of many objects (so that index-pack takes the pack) with
// a pack of several megabytes, that a state authorises: its id.
std::string big_commit(AnnouncedRepo& repo, int nth) {
  const std::string big = vesk::testing::commit_many_objects(repo.work, 16 << 20);
  repo.publish_state(big, nth);
  return big;
}

// The clone of the repository through `host`, into a new directory below
// the server's.
std::vector<std::string> clone_args(AnnouncedRepo& repo, const CloneHost& host) {
  const fs::path into = repo.server.dir() / ("clone-" + platform::random_alnum(6));
  return {"-c", "protocol.version=2", "clone", "--progress", host.url("/" + repo.npub() + "/repo.git"),
          into.string()};
}

}  // namespace

TEST(StuckGit, AGitStoppedForGoodEndsWithItsClientOrAtItsBoundAndReleasesTheRepository) {
  enum class Road { Push, Clone };
  enum class Client { Killed, Waits };
  const struct {
    const char* what;
    Road road;
    const char* victim;  // in its command line
    Client client;
  } cases[] = {
      {"index-pack of a push, its client killed", Road::Push, " index-pack ", Client::Killed},
      {"receive-pack of a push, its client killed", Road::Push, " receive-pack --stateless-rpc", Client::Killed},
      {"upload-pack of a clone, its client killed", Road::Clone, " upload-pack --stateless-rpc", Client::Killed},
      {"index-pack of a push whose client waits", Road::Push, " index-pack ", Client::Waits},
      {"upload-pack of a clone whose client waits", Road::Clone, " upload-pack --stateless-rpc", Client::Waits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A killed client's gits must end long before a bound could end them:
    // the bounds are ten minutes then. A waiting client is bounded at 3 s.
    AnnouncedRepo repo(bounds(c.client == Client::Killed ? 600000 : 3000));
    const fs::path data = fs::canonical(repo.server.dir());
    std::string tip = big_commit(repo, 2);
    std::unique_ptr<GitClient> client;
    CloneHost host;
    if (c.road == Road::Push) {
      client = std::make_unique<GitClient>(repo.work, std::vector<std::string>{"push", repo.url(), "main"});
    } else {
      auto pushed = vesk::testing::git(repo.work, {"push", repo.url(), "main"});
      ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << repo.server.output();
      // A slow host, so that the clone is still on its way when its git
      // stops.
      host.forward_to(repo.server.port());
      host.throttle(256 << 10);
      client = std::make_unique<GitClient>(repo.server.dir(), clone_args(repo, host));
    }
    // In the middle of the pack: once index-pack (a push) or pack-objects
    // (a clone) is at work.
    ASSERT_GT(process_with(data, c.road == Road::Push ? " index-pack " : " pack-objects "), 0)
        << joined(processes_below(data)) << repo.server.output();
    const pid_t victim = process_with(data, c.victim);
    ASSERT_GT(victim, 0) << joined(processes_below(data));
    ASSERT_EQ(::kill(victim, SIGSTOP), 0);
    if (c.client == Client::Killed) {
      // The stuck git holds the client's pack: the client stalls, and goes.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      client->kill();
    }
    EXPECT_TRUE(client->ended(kGenerousWait));
    EXPECT_FALSE(client->ok());
    EXPECT_TRUE(eventually([&] { return !vesk::testing::running(victim); })) << joined(processes_below(data));
    EXPECT_TRUE(eventually([&] { return locks_released(repo); }))
        << gauge(repo, "vesk_family_write_locks") << " " << gauge(repo, "vesk_repository_lifecycle_locks");
    vesk::testing::expect_nothing_left(repo);
    if (c.road == Road::Push) EXPECT_EQ(repo.served_main(), "");
    const std::string next = vesk::testing::commit(repo.work, "after the stuck git");
    repo.publish_state(next, 3);
    vesk::testing::expect_push_and_clone(repo, next);
    EXPECT_EQ(repo.server.stop(), 0) << repo.server.output();
  }
}

TEST(StuckGit, AGitThatPausesWithinTheBoundAndASlowCloneWithProgressStillEndWell) {
  // Bounds of 4 s: index-pack paused for one second mid-pack, and a clone
  // that a slow host stretches well past the bound while git sends its
  // progress.
  AnnouncedRepo repo(bounds(4000));
  const fs::path data = fs::canonical(repo.server.dir());
  const std::string tip = big_commit(repo, 2);
  GitClient push(repo.work, {"push", repo.url(), "main"});
  const pid_t index_pack = process_with(data, " index-pack ");
  ASSERT_GT(index_pack, 0) << joined(processes_below(data));
  ASSERT_EQ(::kill(index_pack, SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(::kill(index_pack, SIGCONT), 0);
  ASSERT_TRUE(push.ended(kGenerousWait));
  EXPECT_TRUE(push.ok()) << repo.server.output();
  EXPECT_EQ(repo.served_main(), tip);

  CloneHost host;
  host.forward_to(repo.server.port());
  host.throttle(1 << 20);
  const auto started = std::chrono::steady_clock::now();
  GitClient clone(repo.server.dir(), clone_args(repo, host));
  ASSERT_TRUE(clone.ended(std::chrono::minutes(2)));
  EXPECT_TRUE(clone.ok()) << repo.server.output();
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_TRUE(eventually([&] { return locks_released(repo); }));
  EXPECT_EQ(repo.server.stop(), 0) << repo.server.output();
}
