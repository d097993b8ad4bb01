// Pushes to an announced repository that end early, through the binary: a
// client that goes away in the middle of its pack leaves no quarantine of
// git's behind, one that goes after its whole pack lands as if it had
// stayed, one whose body stalls holds the identifier's pushes no longer than
// the bound between two bytes, and a slow but steady one lands. What a crash
// left is swept at the next start, a killed server's git ends with it, and
// what that git had started ends with it or at the next start.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "platform/base/encoding.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/process/run.hpp"
#include "platform/process/run_marker.hpp"
#include "support/announced_repo.hpp"
#include "support/cut_pushes.hpp"
#include "support/git_work.hpp"
#include "support/leftovers.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"
#include "support/signed_event.hpp"

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using vesk::testing::commit;
using vesk::testing::git;
using vesk::testing::git_temporaries;
using vesk::testing::joined;
using vesk::testing::kGenerousWait;
using vesk::testing::listed;
using vesk::testing::processes_below;
using vesk::testing::push_quarantines;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;
using vesk::testing::sign;
using Client = vesk::testing::RelayClient;

namespace {

const std::string kZero(40, '0');

using Repo = vesk::testing::AnnouncedRepo;
using vesk::testing::debug_log;

}  // namespace

TEST(CutPush, CutPacksLeaveNoQuarantineAndWhatACrashLeftGoesAtTheNextStart) {
  Repo repo(debug_log());
  const std::string body = repo.tip_push();
  const std::size_t commands = vesk::testing::push_commands(kZero, repo.tip, "refs/heads/main").size();
  vesk::testing::cut_pushes(repo.server, repo.target(), body, commands, repo.git_root(), "Git receive-pack stopped: ");
  EXPECT_EQ(repo.served_main(), "");
  EXPECT_EQ(repo.roots(), 0u);
  EXPECT_EQ(repo.served(30618), 0u);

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

TEST(CutPush, APushCutRightAfterItsPackLandsAsTheSamePushSentWhole) {
  // How the body ends: whole (stock git), or its end never comes after the
  // whole pack: the declared length a few bytes longer than what is sent, or
  // a chunked body without its last chunk; then the connection drops.
  enum class End { Whole, ShortOfItsLength, WithoutItsLastChunk };
  const struct {
    const char* what;
    End end;
  } cases[] = {
      {"sent whole", End::Whole},
      {"short of its declared length", End::ShortOfItsLength},
      {"chunked, without its last chunk", End::WithoutItsLastChunk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Repo repo(debug_log());
    ASSERT_EQ(repo.served(30618), 0u) << "the state is held until its commit is pushed";
    const std::size_t announcements = repo.served(30617);
    const std::string body = repo.tip_push();
    if (c.end == End::Whole) {
      auto pushed = git(repo.work, {"push", repo.url(), "main"});
      ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << repo.server.output();
    } else {
      vesk::testing::RawConnection client(repo.server.port());
      if (c.end == End::ShortOfItsLength) {
        ASSERT_TRUE(client.send(vesk::testing::push_header(repo.target(), body.size() + 3) + body));
      } else {
        std::string chunked = "POST " + repo.target() +
                              " HTTP/1.1\r\nHost: relay.test\r\n"
                              "Content-Type: application/x-git-receive-pack-request\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n";
        constexpr std::size_t kPiece = 65536;
        for (std::size_t at = 0; at < body.size(); at += kPiece) {
          const std::string piece = body.substr(at, kPiece);
          chunked += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
        }
        ASSERT_TRUE(client.send(chunked));  // the closing "0\r\n\r\n" never comes
      }
      client.close();
      ASSERT_TRUE(vesk::testing::eventually([&] { return repo.served_main() == repo.tip; })) << repo.server.output();
    }
    EXPECT_TRUE(vesk::testing::eventually([&] { return repo.served(30618) == 1; }, std::chrono::seconds(15)))
        << repo.server.output();
    EXPECT_GE(repo.served(30617), std::max<std::size_t>(announcements, 1));
    EXPECT_EQ(repo.roots(), 2u) << "a retention and a negotiation root for the pushed tip";
    EXPECT_EQ(push_quarantines(repo.git_root()), std::vector<fs::path>{});
    // The owner's next push finds what it pushed there.
    auto again = git(repo.work, {"push", repo.url(), "main"});
    EXPECT_TRUE(again.ok) << again.err;
    EXPECT_EQ(repo.server.stop(), 0) << repo.server.output();
  }
}

TEST(CutPush, AKilledServersGitEndsWithItAndTheNextStartLeavesNothingBehind) {
  Repo repo(debug_log());
  const std::string body = repo.tip_push();
  // git receive-pack (and the index-pack it runs) has half of the pack.
  auto stalled = vesk::testing::stall_push(repo.server, repo.target(), body, body.size() / 2, repo.git_root());
  const fs::path data = fs::canonical(repo.server.dir());
  const auto running = processes_below(data);
  const auto receive_pack = std::find_if(running.begin(), running.end(), [](const std::string& p) {
    return p.find(" receive-pack --stateless-rpc") != std::string::npos;
  });
  ASSERT_NE(receive_pack, running.end()) << joined(running);
  // A git that does not notice its input ending (busy, or here stopped)
  // must end with the server all the same.
  const pid_t git_pid = std::stoi(*receive_pack);
  ASSERT_EQ(::kill(git_pid, SIGSTOP), 0);

  repo.server.child().signal(SIGKILL);
  repo.server.child().wait();
  const bool ended = vesk::testing::eventually([&] { return processes_below(data).empty(); }, std::chrono::seconds(10));
  EXPECT_TRUE(ended) << joined(processes_below(data));
  if (!ended)
    for (const auto& left : processes_below(data)) ::kill(std::stoi(left), SIGKILL);
  stalled->close();

  ASSERT_TRUE(repo.server.start(debug_log())) << repo.server.output();
  EXPECT_NE(repo.server.output().find("push quarantine(s) left by interrupted pushes"), std::string::npos)
      << repo.server.output();
  EXPECT_EQ(push_quarantines(repo.git_root()), std::vector<fs::path>{});
  // Nothing writes there any more.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(push_quarantines(repo.git_root()), std::vector<fs::path>{});
  // What the crash lost (the held events, no checkpoint yet) comes again.
  repo.announce();
  repo.publish_state(repo.tip, 2);
  auto pushed = git(repo.work, {"push", repo.url(), "main"});
  ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << repo.server.output();
  EXPECT_EQ(repo.served_main(), repo.tip);
  EXPECT_EQ(repo.server.stop(), 0) << repo.server.output();
}

TEST(CutPush, AnIndexPackThatOutlivesAKilledServerEndsAtTheNextStartAndLeavesNothing) {
  Repo repo(debug_log());
  const std::string many = vesk::testing::commit_many_objects(repo.work, 1 << 20);
  repo.publish_state(many, 2);
  const std::string body = vesk::testing::push_commands(kZero, many, "refs/heads/main", "report-status") +
                           vesk::testing::pack_of(repo.work, many);
  // index-pack has the whole pack but the last byte of its checksum; it is
  // held there, stopped, so that the kill lands in its work every time.
  auto stalled = vesk::testing::stall_push(repo.server, repo.target(), body, body.size() - 1, repo.git_root());
  const fs::path data = fs::canonical(repo.server.dir());
  pid_t index_pack = -1;
  ASSERT_TRUE(vesk::testing::eventually([&] {
    for (const auto& p : processes_below(data))
      if (p.find(" index-pack ") != std::string::npos) index_pack = std::stoi(p);
    return index_pack > 0;
  })) << joined(processes_below(data));
  ASSERT_EQ(::kill(index_pack, SIGSTOP), 0);

  repo.server.child().signal(SIGKILL);
  repo.server.child().wait();
  stalled->close();
  // receive-pack ended with the server. The index-pack it started ends
  // with it when the kernel sends SIGHUP to their process group, orphaned
  // with a stopped member; one not stopped yet by then runs on (stopped)
  // until the next start ends it. How long the others take to go is up to
  // the machine's load.
  const std::string stalled_pack = std::to_string(index_pack) + ":";
  ASSERT_TRUE(vesk::testing::eventually([&] {
    const auto left = processes_below(data);
    return left.empty() || (left.size() == 1 && left.front().starts_with(stalled_pack));
  })) << joined(processes_below(data));
  const auto orphans = processes_below(data);

  ASSERT_TRUE(repo.server.start(debug_log())) << repo.server.output();
  for (const auto& orphan : orphans) EXPECT_FALSE(vesk::testing::running(std::stoi(orphan))) << orphan;
  EXPECT_EQ(git_temporaries(repo.git_root()), std::vector<fs::path>{});
  // Nothing writes there any more.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(git_temporaries(repo.git_root()), std::vector<fs::path>{});
  repo.announce();
  repo.publish_state(many, 3);
  auto pushed = git(repo.work, {"push", repo.url(), "main"});
  ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << repo.server.output();
  EXPECT_EQ(repo.served_main(), many);
  EXPECT_EQ(git_temporaries(repo.git_root()), std::vector<fs::path>{}) << listed(git_temporaries(repo.git_root()));
  EXPECT_EQ(repo.server.stop(), 0) << repo.server.output();
}

TEST(CutPush, WhatAKilledRunsGitKeepsStartingEndsWithItAtTheNextStart) {
  ServerProcess server;
  ASSERT_TRUE(server.start(debug_log())) << server.output();
  ASSERT_EQ(server.stop(), 0) << server.output();
  // Stands in for a git of a killed run that starts others all the time,
  // as git starts index-pack or a remote helper: they inherit its mark, and
  // one may start between the look that finds it and its kill.
  const std::string scope = fs::canonical(server.dir() / "git").string();
  std::string mark(platform::process::kRunMarkerVariable);
  mark += "=killed:" + scope;
  auto launched = platform::process::run_capture(platform::process::Command(
      "sh", {"-c", "env " + mark + " sh -c 'while :; do sleep 60 & sleep 0.001; done' >/dev/null 2>&1 & echo $!"}));
  ASSERT_TRUE(launched && launched->status.success());
  const pid_t starter = std::stoi(launched->stdout_data);
  ASSERT_TRUE(vesk::testing::running(starter));

  ASSERT_TRUE(server.start(debug_log())) << server.output();
  EXPECT_FALSE(vesk::testing::running(starter));
  EXPECT_NE(server.output().find("Ended git processes that an interrupted run had left running"), std::string::npos)
      << server.output();
  // Nothing of the killed run is left.
  const auto left = vesk::testing::processes_with(mark);
  EXPECT_EQ(left, std::vector<pid_t>{});
  for (pid_t p : left) ::kill(p, SIGKILL);
  EXPECT_EQ(server.stop(), 0) << server.output();
}

TEST(CutPush, StaleGitLocksFromAKilledGitGoAtTheNextStartAndTheOwnersPushLands) {
  Repo repo(debug_log());
  ASSERT_EQ(repo.server.stop(), 0) << repo.server.output();
  // What git leaves when it is killed holding its locks, in the view and in
  // the family.
  const fs::path view = repo.git_root() / repo.npub() / "repo.git";
  const fs::path family = vesk::testing::family_path(repo.git_root(), "repo");
  const std::vector<fs::path> locks{
      view / "refs" / "heads" / "main.lock", view / "HEAD.lock",     view / "packed-refs.lock",
      view / "config.lock",                  view / "shallow.lock",  family / "refs" / "quorl" / "bases" / "x.lock",
  };
  for (const auto& lock : locks) {
    fs::create_directories(lock.parent_path());
    std::ofstream(lock) << repo.tip << "\n";
  }
  const fs::path server_lock = repo.git_root() / ".quorl" / "server.lock";
  ASSERT_TRUE(fs::exists(server_lock));

  ASSERT_TRUE(repo.server.start(debug_log())) << repo.server.output();
  EXPECT_NE(repo.server.output().find("Removed what interrupted git processes left in repositories"),
            std::string::npos)
      << repo.server.output();
  EXPECT_NE(repo.server.output().find("lock_files=6"), std::string::npos) << repo.server.output();
  for (const auto& lock : locks) EXPECT_FALSE(fs::exists(lock)) << lock;
  EXPECT_TRUE(fs::exists(server_lock));
  auto pushed = git(repo.work, {"push", repo.url(), "main"});
  ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << repo.server.output();
  EXPECT_EQ(repo.served_main(), repo.tip);
  EXPECT_EQ(repo.server.stop(), 0) << repo.server.output();
}

TEST(CutPush, AStateWhoseCommitLandedJustBeforeTheServerWentIsReleasedAtTheNextStart) {
  Repo repo(debug_log());
  ASSERT_EQ(repo.served(30618), 0u);
  // The server goes with the state held, after git had written the commit
  // and moved the ref but before the release ran.
  ASSERT_EQ(repo.server.stop(), 0) << repo.server.output();
  auto landed = git(repo.work, {"push", (repo.git_root() / repo.npub() / "repo.git").string(), "main"});
  ASSERT_TRUE(landed.ok) << landed.err;

  ASSERT_TRUE(repo.server.start(debug_log())) << repo.server.output();
  EXPECT_TRUE(vesk::testing::eventually([&] { return repo.served(30618) == 1; }, std::chrono::seconds(15)))
      << repo.server.output();
  EXPECT_EQ(repo.served_main(), repo.tip);
  EXPECT_EQ(repo.server.stop(), 0) << repo.server.output();
}
