// A server killed while its purgatory fetch pulls a large commit from a
// slow clone host leaves the partial pack in the family; the next start
// ends whatever of that fetch still runs and removes what it wrote, and once
// the events come again the data is fetched again and the held state
// released. A fetch that fails while the server runs leaves nothing behind
// either, nor does one whose git is killed from outside; a server killed as
// its fetch finishes leaves no keep file after the next start, also when
// the keep's writer is a zombie by then or its pid names another git.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/process/spawn.hpp"
#include "support/clone_host.hpp"
#include "support/eventually.hpp"
#include "support/git_work.hpp"
#include "support/held_fetch_rig.hpp"
#include "support/leftovers.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"
#include "support/server_gits.hpp"
#include "support/signed_event.hpp"

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using vesk::testing::CloneHost;
using vesk::testing::eventually;
using vesk::testing::fetch_git_of;
using vesk::testing::gits_below;
using vesk::testing::git_temporaries;
using vesk::testing::listed;
using vesk::testing::must_git;
using vesk::testing::processes_below;
using vesk::testing::running;
using vesk::testing::writing_a_pack;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;
using vesk::testing::sign;
using Client = vesk::testing::RelayClient;

namespace {

ServerOptions loopback_options() { return vesk::testing::loopback_fetch_options(); }

// A holds "repo" with a commit of several megabytes; B hears of it only
// through its events, whose clone URL is `host`'s, passed through to A.
struct HeldOnB {
  ServerProcess a, b;
  CloneHost host;
  pn::Keys keys = pn::Keys::generate();
  std::string npub = pn::encode_npub(keys.public_key());
  std::string tip;
  pn::Event state;

  HeldOnB() {
    EXPECT_TRUE(a.start(loopback_options())) << a.output();
    EXPECT_TRUE(b.start(loopback_options())) << b.output();
    const auto work = a.dir() / "work";
    vesk::testing::init_work_tree(work);
    tip = vesk::testing::commit_many_objects(work, 8 << 20);
    const auto now = static_cast<pn::Timestamp>(std::time(nullptr));
    state = sign(keys, 30618, {{"d", "repo"}, {"refs/heads/main", tip}, {"HEAD", "ref: refs/heads/main"}}, now - 50);
    Client on_a(a.port());
    EXPECT_TRUE(on_a.publish(announcement(now - 60)).first) << a.output();
    EXPECT_TRUE(on_a.publish(state).first) << a.output();
    const std::string a_url = "http://127.0.0.1:" + std::to_string(a.port()) + "/" + npub + "/repo.git";
    auto pushed = vesk::testing::git(work, {"push", a_url, "main"});
    EXPECT_TRUE(pushed.ok) << pushed.err << a.output();
    host.forward_to(a.port());
  }

  pn::Event announcement(pn::Timestamp at) const {
    return sign(keys, 30617,
                {{"d", "repo"},
                 {"clone", "https://localhost/" + npub + "/repo.git", host.url("/" + npub + "/repo.git")},
                 {"relays", "wss://localhost"}},
                at);
  }

  // Held on B; a newer announcement queues the fetch at once.
  void hold_on_b(pn::Timestamp offset) {
    const auto now = static_cast<pn::Timestamp>(std::time(nullptr));
    Client on_b(b.port());
    (void)on_b.publish(announcement(now - 40 + offset));
    (void)on_b.publish(state);
    (void)on_b.publish(announcement(now - 30 + offset));
  }

  bool b_serves_state() {
    Client on_b(b.port());
    return on_b.ids(R"({"kinds":[30618]})") == std::vector<std::string>{state.id.hex()};
  }

  fs::path b_git() const { return b.dir() / "git"; }
  fs::path b_family() const { return b_git() / ".quorl" / "families" / "sha1" / "repo.git"; }
};

}  // namespace

TEST(KilledPurgatoryFetch, TheNextStartEndsWhatItsGitStartedAndTheDataIsFetchedAgain) {
  HeldOnB rig;
  rig.host.throttle(256 << 10);
  rig.hold_on_b(0);
  ASSERT_TRUE(eventually([&] { return writing_a_pack(rig.b_family()); }, std::chrono::seconds(60)))
      << rig.b.output();

  const fs::path data = fs::canonical(rig.b.dir());
  rig.b.child().signal(SIGKILL);
  rig.b.child().wait();
  // git fetch ended with the server; what it started may go on a while.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto orphans = processes_below(data);
  ASSERT_FALSE(git_temporaries(rig.b_git()).empty());

  ASSERT_TRUE(rig.b.start(loopback_options())) << rig.b.output();
  for (const auto& orphan : orphans) EXPECT_FALSE(running(std::stoi(orphan))) << orphan;
  EXPECT_EQ(git_temporaries(rig.b_git()), std::vector<fs::path>{}) << listed(git_temporaries(rig.b_git()));
  EXPECT_NE(rig.b.output().find("Removed what interrupted git processes left in repositories"), std::string::npos)
      << rig.b.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(git_temporaries(rig.b_git()), std::vector<fs::path>{}) << listed(git_temporaries(rig.b_git()));

  // What the crash lost (the held events, no checkpoint yet) comes again;
  // this time the host is quick.
  rig.host.throttle(0);
  rig.hold_on_b(5);
  EXPECT_TRUE(eventually([&] { return rig.b_serves_state(); }, std::chrono::seconds(60))) << rig.b.output();
  EXPECT_EQ(git_temporaries(rig.b_git()), std::vector<fs::path>{}) << listed(git_temporaries(rig.b_git()));
  EXPECT_TRUE(must_git(rig.b_family(), {"cat-file", "-t", rig.tip}) == "commit");
  EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
  EXPECT_EQ(rig.a.stop(), 0) << rig.a.output();
}

TEST(KilledPurgatoryFetch, AFetchCutWhileTheServerRunsLeavesNothingBehind) {
  HeldOnB rig;
  rig.host.throttle(256 << 10);
  rig.hold_on_b(0);
  ASSERT_TRUE(eventually([&] { return writing_a_pack(rig.b_family()); }, std::chrono::seconds(60)))
      << rig.b.output();
  // The host goes away in the middle of the pack: the fetch fails.
  rig.a.child().signal(SIGKILL);
  rig.a.child().wait();
  ASSERT_TRUE(rig.b.child().wait_for_output("Removed what a failed git left in an object directory",
                                            std::chrono::seconds(60)))
      << rig.b.output();
  EXPECT_EQ(git_temporaries(rig.b_git()), std::vector<fs::path>{}) << listed(git_temporaries(rig.b_git()));
  EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
}

// The fetch's git killed from outside while the server runs (the OOM
// killer): what it started ends with it, what it wrote goes at once, and
// the data comes with the next fetch.
TEST(KilledPurgatoryFetch, ItsGitKilledWhileTheServerRunsEndsWithWhatItStartedAndLeavesNothing) {
  HeldOnB rig;
  rig.host.throttle(256 << 10);
  rig.hold_on_b(0);
  ASSERT_TRUE(eventually([&] { return writing_a_pack(rig.b_family()); }, std::chrono::seconds(60)))
      << rig.b.output();
  const pid_t fetch = fetch_git_of(rig.b);
  ASSERT_GT(fetch, 0) << vesk::testing::joined(gits_below(rig.b));
  ASSERT_EQ(::kill(fetch, SIGKILL), 0);
  ASSERT_TRUE(rig.b.child().wait_for_output("Removed what a failed git left in an object directory",
                                            std::chrono::seconds(60)))
      << rig.b.output();
  EXPECT_TRUE(eventually([&] { return gits_below(rig.b).empty(); })) << vesk::testing::joined(gits_below(rig.b));
  EXPECT_EQ(git_temporaries(rig.b_git()), std::vector<fs::path>{}) << listed(git_temporaries(rig.b_git()));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(git_temporaries(rig.b_git()), std::vector<fs::path>{}) << listed(git_temporaries(rig.b_git()));

  rig.host.throttle(0);
  rig.hold_on_b(5);
  EXPECT_TRUE(eventually([&] { return rig.b_serves_state(); }, std::chrono::seconds(60))) << rig.b.output();
  EXPECT_EQ(git_temporaries(rig.b_git()), std::vector<fs::path>{}) << listed(git_temporaries(rig.b_git()));
  EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
  EXPECT_EQ(rig.a.stop(), 0) << rig.a.output();
}

// The server killed as its fetch finishes leaves the keep file that git
// fetch removes once it is done, beside the fetched pack and its index. The
// next start ends what is left of that fetch, but a process that has ended
// stays a zombie until its new parent reaps it (some never do), and its pid
// may name another git by then: neither is the keep's writer, and the keep
// goes. Planted here, as the moment itself is too short to hit every time.
TEST(KilledPurgatoryFetch, AKeepFileOfAFetchWhoseGitIsGoneGoesAtTheNextStart) {
  HeldOnB rig;
  rig.hold_on_b(0);
  ASSERT_TRUE(eventually([&] { return rig.b_serves_state(); }, std::chrono::seconds(60))) << rig.b.output();
  std::vector<fs::path> packs;
  std::error_code ec;
  for (fs::directory_iterator it(rig.b_family() / "objects" / "pack", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".idx") packs.push_back(fs::path(it->path()).replace_extension());
  ASSERT_FALSE(packs.empty());
  ASSERT_EQ(rig.b.stop(), 0) << rig.b.output();

  // A git of the killed run that has ended and is not reaped, and a git
  // that got the pid of another after the keep was written.
  platform::process::Command quick("git", {"--version"});
  quick.stdout_mode = platform::process::Stdio::Null;
  auto zombie = platform::process::spawn(quick);
  ASSERT_TRUE(zombie) << zombie.error().display();
  ASSERT_TRUE(eventually([&] { return !running(zombie->pid); }));
  platform::process::Command later_git("git", {"cat-file", "--batch"});
  later_git.stdin_mode = platform::process::Stdio::Pipe;
  later_git.stdout_mode = platform::process::Stdio::Null;
  auto later = platform::process::spawn(later_git);
  ASSERT_TRUE(later) << later.error().display();
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const fs::path keep_of_zombie = fs::path(packs.front()).replace_extension(".keep");
  std::ofstream(keep_of_zombie) << "fetch-pack " << zombie->pid << " on " << host << "\n";
  const fs::path keep_of_later = rig.b_family() / "objects" / "pack" / ("pack-" + std::string(40, 'b') + ".keep");
  std::ofstream(keep_of_later) << "fetch-pack " << later->pid << " on " << host << "\n";
  fs::last_write_time(keep_of_later, fs::file_time_type::clock::now() - std::chrono::hours(1));

  ASSERT_TRUE(rig.b.start(loopback_options())) << rig.b.output();
  EXPECT_FALSE(fs::exists(keep_of_zombie));
  EXPECT_FALSE(fs::exists(keep_of_later));
  EXPECT_NE(rig.b.output().find("keep_files=2"), std::string::npos) << rig.b.output();
  EXPECT_EQ(git_temporaries(rig.b_git()), std::vector<fs::path>{}) << listed(git_temporaries(rig.b_git()));
  // The pack itself stays, whole.
  EXPECT_TRUE(fs::exists(fs::path(packs.front()).replace_extension(".pack")));
  EXPECT_TRUE(must_git(rig.b_family(), {"cat-file", "-t", rig.tip}) == "commit");
  ::kill(later->pid, SIGKILL);
  int st = 0;
  ::waitpid(later->pid, &st, 0);
  ::waitpid(zombie->pid, &st, 0);
  EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
  EXPECT_EQ(rig.a.stop(), 0) << rig.a.output();
}
