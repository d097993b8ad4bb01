/*
 * Checks how git's server commands are started and ended as child processes: the argument vector,
 * the protocol version passed to the child, and what becomes of a child that is dropped or killed.
 * The tests start real git against a sample repository and drive the asynchronous calls on an
 * io_context they run themselves. A child started without the advertisement flag waits for input,
 * which gives the tests a process that stays alive until it is stopped.
 */
#include "src/git/subprocess/git_subprocess.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>

#include "tests/src/git/git_fixture.hpp"

namespace asio = boost::asio;
using vesk::git::protocol::GitService;
using vesk::git::subprocess::GitSubprocess;

namespace {

TEST(GitSubprocess, ArgumentVector) {
  auto adv = GitSubprocess::arguments(GitService::UploadPack, "/r/x.git", true);
  EXPECT_EQ(adv, (std::vector<std::string>{"-c", "uploadpack.allowReachableSHA1InWant=true", "-c",
                                           "uploadpack.allowTipSHA1InWant=true", "-c", "uploadpack.allowFilter=true",
                                           "upload-pack", "--advertise-refs", "--stateless-rpc", "/r/x.git"}));
  auto push = GitSubprocess::arguments(GitService::ReceivePack, "/r/x.git", false);
  // Three "-c" pairs fill the first six places here as well, so the command stands at index 6, its
  // flag at 7 and the path at 8: nine in all, with no --advertise-refs.
  EXPECT_EQ(push[6], "receive-pack");
  EXPECT_EQ(push[7], "--stateless-rpc");
  EXPECT_EQ(push.size(), 9u);
}

// True while `pid` is a child of ours that has not been reaped (running or zombie).
bool child_exists(int pid) {
  // Linux keeps the /proc entry of a zombie until its parent reaps it, so a vanished entry shows
  // that the child has both ended and been collected.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  return stat.good();
}

TEST(GitSubprocess, DroppingARunningChildKillsAndReapsIt) {
  vesk::testing::SampleRepo sample;
  asio::io_context ioc;
  int pid = -1;
  {
    // upload-pack without --advertise-refs waits for a request on stdin.
    auto child = GitSubprocess::spawn_with_object_directory(ioc.get_executor(), GitService::UploadPack, sample.repo,
                                                            false, std::nullopt, std::nullopt);
    ASSERT_TRUE(child) << child.error().display();
    pid = child->pid();
    EXPECT_TRUE(child_exists(pid));
  }
  // Runs whatever the dropped child left queued on the context and returns once no work remains.
  ioc.run();
  bool gone = false;
  // The end of the process may lag behind the drop, so this polls for up to 500 times 10 ms, about
  // 5 seconds.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !child_exists(pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "git " << pid << " still running or unreaped";
}

TEST(GitSubprocess, WaitReportsExitAndKillStops) {
  vesk::testing::SampleRepo sample;
  asio::io_context ioc;
  auto fut = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<std::pair<bool, std::optional<int>>> {
        auto ex = co_await asio::this_coro::executor;
        auto adv = GitSubprocess::spawn_with_object_directory(ex, GitService::UploadPack, sample.repo, true,
                                                              std::string("version=2"), std::nullopt);
        // Output is read to its end before waiting: a child blocked on a full pipe would never
        // exit, and wait would not return.
        auto out = adv->take_stdout();
        auto text = co_await platform::process::read_to_end(*out);
        auto st = co_await adv->wait();
        bool v2 = text && text->find("version 2") != std::string::npos && st && st->success();

        auto waiting = GitSubprocess::spawn_with_object_directory(ex, GitService::UploadPack, sample.repo, false,
                                                                  std::nullopt, std::nullopt);
        auto killed = co_await waiting->kill();
        // A failed kill yields no signal, which then fails the comparison with SIGKILL below.
        co_return std::pair{v2, killed ? killed->signal : std::nullopt};
      },
      asio::use_future);
  // The coroutine advances only inside run, on this thread, so calling get first would block for
  // good.
  ioc.run();
  auto [v2, signal] = fut.get();
  EXPECT_TRUE(v2) << "GIT_PROTOCOL=version=2 should give a v2 capability advertisement";
  EXPECT_EQ(signal, SIGKILL);
}

}  // namespace
