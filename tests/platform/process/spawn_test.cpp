// Children end with the process that started them, however it ends, and
// not before: a thread that started one may end first.
#include "platform/process/spawn.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/eventually.hpp"
#include "support/leftovers.hpp"

using namespace platform::process;
using vesk::testing::running;

namespace {

Command sleeper() {
  Command cmd("sleep", {"30"});
  cmd.stdout_mode = Stdio::Null;
  cmd.stderr_mode = Stdio::Null;
  return cmd;
}

}  // namespace

TEST(Spawn, AChildOutlivesTheThreadThatStartedIt) {
  pid_t pid = -1;
  std::thread([&] {
    auto child = spawn(sleeper());
    ASSERT_TRUE(child) << child.error().display();
    pid = child->pid;
  }).join();
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(running(pid));
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

TEST(Spawn, AChildEndsWhenItsParentIsKilled) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // A copy of this process that starts a child, tells its pid, and is
    // killed outright: no destructor, no handler runs.
    ::close(report[0]);
    auto child = spawn(sleeper());
    const pid_t pid = child ? child->pid : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  ::close(report[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(report[0]);
  int st = 0;
  ::waitpid(parent, &st, 0);
  ASSERT_GT(grandchild, 0);
  const bool ended = vesk::testing::eventually([&] { return !running(grandchild); }, std::chrono::seconds(10));
  EXPECT_TRUE(ended);
  if (!ended) ::kill(grandchild, SIGKILL);
}
