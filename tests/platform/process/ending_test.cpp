// Children carry the run's mark, and what they start inherits it; a later
// run ends, by that mark, exactly what an earlier run on the same scope left
// running, and the members of a process group that outlived its leader end
// the same way.
#include "platform/process/ending.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/encoding.hpp"
#include "platform/process/run.hpp"
#include "platform/process/run_marker.hpp"
#include "platform/process/spawn.hpp"
#include "support/eventually.hpp"
#include "support/leftovers.hpp"

using namespace platform::process;
using vesk::testing::running;

namespace {

// Starts `script` with sh, which leaves behind what it started in the
// background (an orphan, as a killed server's git leaves its index-pack)
// and prints what the script echoes.
std::string orphan(const std::string& script, bool own_group = false) {
  Command cmd("sh", {"-c", script});
  cmd.new_process_group = own_group;
  auto out = run_capture(cmd);
  EXPECT_TRUE(out && out->status.success());
  return out ? out->stdout_data : std::string();
}

pid_t pid_of(const std::string& line) { return static_cast<pid_t>(std::stol(line)); }

void end_by_hand(const std::vector<pid_t>& pids) {
  for (pid_t p : pids)
    if (running(p)) ::kill(p, SIGKILL);
}

}  // namespace

TEST(EndMarkedProcesses, OnlyWhatAnEarlierRunOnTheSameScopeLeftEnds) {
  const std::string scope = "/data/git-" + platform::random_alnum(8);
  mark_children(scope);
  const std::string mark = std::string(kRunMarkerVariable) + "=";
  const struct {
    const char* what;
    std::string launch;  // how the orphan's environment is made
    bool ends;
  } cases[] = {
      {"an earlier run on this scope", "env " + mark + "earlier:" + scope, true},
      {"an earlier run on a scope that starts alike", "env " + mark + "earlier:" + scope + "-2", false},
      {"this run", "env", false},
      {"no mark", "env -u " + std::string(kRunMarkerVariable), false},
  };
  std::vector<pid_t> pids;
  for (const auto& c : cases)
    pids.push_back(pid_of(orphan(c.launch + " sleep 60 >/dev/null 2>&1 & echo $!")));

  auto ended = end_marked_processes(scope, std::chrono::seconds(5));
  ASSERT_TRUE(ended) << ended.error().display();
  EXPECT_EQ(*ended, 1u);
  for (std::size_t i = 0; i < pids.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    if (cases[i].ends) {
      EXPECT_FALSE(running(pids[i]));  // gone before the call returned
    } else {
      EXPECT_TRUE(running(pids[i]));
    }
  }
  end_by_hand(pids);
  // Nothing is left to end.
  auto again = end_marked_processes(scope, std::chrono::seconds(5));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST(EndMarkedProcesses, WhatAFoundProcessStartsBeforeItsKillEndsToo) {
  // An earlier run's process that keeps starting others (as git starts
  // index-pack or a remote helper): one may start between the look that
  // found its parent and the kill, with the mark inherited.
  const std::string scope = "/data/git-" + platform::random_alnum(8);
  mark_children(scope);
  std::string mark(kRunMarkerVariable);
  mark += "=earlier:" + scope;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const pid_t starter = pid_of(orphan("env " + mark +
                                        " sh -c 'while :; do sleep 60 & sleep 0.001; done' >/dev/null 2>&1 & echo $!"));
    // It has started a few.
    ASSERT_TRUE(vesk::testing::eventually([&] { return vesk::testing::processes_with(mark).size() > 3; }));
    auto ended = end_marked_processes(scope, std::chrono::seconds(10));
    ASSERT_TRUE(ended) << ended.error().display();
    EXPECT_GT(*ended, 1u);
    EXPECT_FALSE(running(starter));
    // Nothing of the earlier run is left to end.
    auto again = end_marked_processes(scope, std::chrono::seconds(10));
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(*again, 0u);
  }
}

TEST(EndMarkedProcesses, ChildrenCarryThisRunsMarkInPlaceOfAnInheritedOne) {
  const std::string scope = "/data/git-" + platform::random_alnum(8);
  ::setenv(std::string(kRunMarkerVariable).c_str(), "inherited:/elsewhere", 1);
  mark_children(scope);
  Command cmd("env");
  cmd.env(std::string(kRunMarkerVariable), "asked:/other");
  auto out = run_capture(cmd);
  ::unsetenv(std::string(kRunMarkerVariable).c_str());
  ASSERT_TRUE(out) << out.error().display();
  std::vector<std::string> marks;
  std::size_t at = 0;
  const std::string& env = out->stdout_data;
  while (at < env.size()) {
    auto end = env.find('\n', at);
    if (end == std::string::npos) end = env.size();
    const std::string line = env.substr(at, end - at);
    if (auto m = parse_run_marker(line)) marks.push_back(m->run + ":" + m->scope);
    at = end + 1;
  }
  EXPECT_EQ(marks, std::vector<std::string>{own_run() + ":" + scope});
  EXPECT_EQ(own_run().find(':'), std::string::npos);
}

TEST(EndProcessGroup, WhatOutlivesTheLeaderEndsWhileTheLeaderIsNotReapedAndNothingElse) {
  // The leader prints its pid, which is its group's id, and ends; its two
  // background children stay in the group. Until the leader is reaped the
  // group id names that group only.
  Command leader("sh", {"-c", "sleep 60 >/dev/null 2>&1 & sleep 60 >/dev/null 2>&1 & exit 3"});
  leader.new_process_group = true;
  leader.stdout_mode = Stdio::Null;
  leader.stderr_mode = Stdio::Null;
  auto spawned = spawn(leader);
  ASSERT_TRUE(spawned) << spawned.error().display();
  const pid_t group = spawned->pid;
  const pid_t stranger = pid_of(orphan("sleep 60 >/dev/null 2>&1 & echo $!"));
  auto exited = exit_of_unreaped(group, true);
  ASSERT_TRUE(exited && *exited);
  EXPECT_EQ((*exited)->code, std::optional<int>(3));

  auto ended = end_process_group(group, std::chrono::seconds(5));
  ASSERT_TRUE(ended) << ended.error().display();
  EXPECT_EQ(*ended, 2u);
  EXPECT_EQ(reap_whole(group, true).code, std::optional<int>(3));
  EXPECT_TRUE(vesk::testing::eventually([&] { return ::kill(-group, 0) != 0; }));
  EXPECT_TRUE(running(stranger));
  end_by_hand({stranger});

  // run_capture ends the group of a leader that ended well, too.
  const pid_t captured = pid_of(orphan("sleep 60 >/dev/null 2>&1 & echo $$", true));
  EXPECT_TRUE(vesk::testing::eventually([&] { return ::kill(-captured, 0) != 0; }));

  // Group ids that would reach this process's own group or every process.
  for (int pgid : {0, 1, -1}) {
    auto none = end_process_group(pgid, std::chrono::seconds(1));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
  }
}

TEST(ReapWithin, AChildThatEndsInTimeEndsOnItsOwnAndAStoppedOneIsKilledWithItsGroup) {
  const struct {
    const char* what;
    const char* script;  // run as a group leader; "$!" is what it started
    bool stop;           // the leader is stopped before the wait
    bool on_its_own;
    int code;  // -1: ended by a signal
  } cases[] = {
      {"ends at once", "exit 3", false, true, 3},
      {"ends within the grace", "sleep 0.2; exit 0", false, true, 0},
      {"stopped for good, with what it started", "sleep 60 & echo $! >&2; sleep 60", true, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Command cmd("sh", {"-c", c.script});
    cmd.new_process_group = true;
    cmd.stdout_mode = Stdio::Null;
    auto child = spawn(cmd);
    ASSERT_TRUE(child) << child.error().display();
    pid_t started = -1;
    if (c.stop) {
      std::string line;
      char ch = 0;
      while (::read(child->stderr_fd.get(), &ch, 1) == 1 && ch != '\n') line += ch;
      started = pid_of(line);
      ASSERT_EQ(::kill(child->pid, SIGSTOP), 0);
    }
    const auto ended = reap_within(child->pid, true, std::chrono::seconds(2));
    EXPECT_EQ(ended.on_its_own, c.on_its_own);
    if (c.code >= 0) EXPECT_EQ(ended.status.code, c.code) << ended.status.describe();
    else EXPECT_EQ(ended.status.signal, SIGKILL) << ended.status.describe();
    // Reaped: no child of this pid is left to wait for.
    EXPECT_LT(::waitpid(child->pid, nullptr, WNOHANG), 0);
    if (started > 0) EXPECT_FALSE(running(started));
    if (started > 0) end_by_hand({started});
  }
}
