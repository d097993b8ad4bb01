#include "platform/process/child.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <atomic>
#include <fstream>
#include <thread>

#include "platform/async/runtime.hpp"
#include "tests/support/eventually.hpp"

namespace asio = boost::asio;
using namespace platform::process;
using platform::async::Runtime;

namespace {

// Built outside the coroutines: g++ 12 cannot keep an initializer list in a
// coroutine frame.
template <class... A>
Command make_cmd(std::string program, A... args) {
  return Command(std::move(program), std::vector<std::string>{std::string(args)...});
}

// True once `pid` no longer names a live process (gone or a zombie).
bool gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

// A child's exit as the kernel reports it; polled finely, it is quick.
bool eventually(auto pred) {
  return vesk::testing::eventually(pred, std::chrono::seconds(2), std::chrono::milliseconds(10));
}

}  // namespace

TEST(Child, OutputFeedsInputAndReadsBothStreams) {
  Runtime rt(2);
  auto out = rt.block_on([]() -> asio::awaitable<platform::Result<Output>> {
    Command cmd("sh", {"-c", "cat; echo done >&2; exit 4"});
    cmd.stdin_mode = Stdio::Pipe;
    auto child = Child::spawn(co_await asio::this_coro::executor, cmd);
    if (!child) co_return platform::fail(child.error());
    co_return co_await child->output(std::string(200000, 'z'));
  }());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->stdout_data.size(), 200000u);
  EXPECT_EQ(out->stderr_data, "done\n");
  EXPECT_EQ(out->status.code, 4);
}

TEST(Child, WaitingDoesNotBlockTheIoThread) {
  Runtime rt(1);  // one I/O thread: a blocking wait would stop the ticker
  std::atomic<int> ticks{0};
  auto status = rt.block_on([&]() -> asio::awaitable<platform::Result<ExitStatus>> {
    auto ex = co_await asio::this_coro::executor;
    // Coroutine state goes in parameters, not captures: the lambda object is
    // gone once co_spawn returns.
    asio::co_spawn(ex, [](std::atomic<int>& count) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 5; ++i) {
        t.expires_after(std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        ++count;
      }
    }(ticks), asio::detached);
    auto child = Child::spawn(ex, make_cmd("sleep", "0.4"));
    if (!child) co_return platform::fail(child.error());
    co_return co_await child->wait();
  }());
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_TRUE(status->success());
  EXPECT_EQ(ticks.load(), 5);
}

TEST(Child, StdinWriterRunsAsItsOwnTask) {
  Runtime rt(2);
  auto got = rt.block_on([]() -> asio::awaitable<platform::Result<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    Command cmd("tr", {"a-z", "A-Z"});
    cmd.stdin_mode = Stdio::Pipe;
    auto child = Child::spawn(ex, cmd);
    if (!child) co_return platform::fail(child.error());
    auto in = std::make_shared<Pipe>(std::move(*child->take_stdin()));
    asio::co_spawn(ex, [](std::shared_ptr<Pipe> pipe) -> asio::awaitable<void> {
      (void)co_await write_all_and_close(*pipe, "stream of text\n");
    }(in), asio::detached);
    auto out = child->take_stdout();
    auto text = co_await read_to_end(*out);
    auto st = co_await child->wait();
    if (!st) co_return platform::fail(st.error());
    co_return text;
  }());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, "STREAM OF TEXT\n");
}

TEST(Child, ReadToEndKeepsALimitButDrainsEverything) {
  Runtime rt(2);
  auto r = rt.block_on([]() -> asio::awaitable<platform::Result<std::string>> {
    auto child = Child::spawn(co_await asio::this_coro::executor, make_cmd("head", "-c", "1000000", "/dev/zero"));
    if (!child) co_return platform::fail(child.error());
    auto out = child->take_stdout();
    auto text = co_await read_to_end(*out, 10);
    auto st = co_await child->wait();
    EXPECT_TRUE(st && st->success());
    co_return text;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 10u);
}

TEST(Child, SignalGroupReachesGrandchildren) {
  Runtime rt(2);
  int grandchild = 0;
  auto st = rt.block_on([&]() -> asio::awaitable<platform::Result<ExitStatus>> {
    Command cmd("sh", {"-c", "sleep 30 & echo $!; wait"});
    cmd.new_process_group = true;
    auto child = Child::spawn(co_await asio::this_coro::executor, cmd);
    if (!child) co_return platform::fail(child.error());
    EXPECT_TRUE(child->own_process_group());
    auto out = child->take_stdout();
    std::array<char, 32> buf{};
    std::size_t n = co_await out->async_read_some(asio::buffer(buf), asio::use_awaitable);
    grandchild = std::stoi(std::string(buf.data(), n));
    EXPECT_TRUE(child->signal_group(SIGTERM));
    co_return co_await child->wait();
  }());
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(st->signal, SIGTERM);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually([&] { return gone(grandchild); }));
}

TEST(Child, SignalingWithoutAGroupOfItsOwnIsRefused) {
  Runtime rt(1);
  rt.block_on([]() -> asio::awaitable<void> {
    auto child = Child::spawn(co_await asio::this_coro::executor, make_cmd("sleep", "5"));
    EXPECT_TRUE(child);
    EXPECT_FALSE(child->signal_group(SIGTERM));
    EXPECT_TRUE(child->kill(SIGKILL));
    auto st = co_await child->wait();
    EXPECT_TRUE(st && st->signal == SIGKILL);
    // After reaping, signals are no-ops rather than reaching a recycled pid.
    EXPECT_TRUE(child->signal(SIGKILL));
  }());
}

TEST(Child, TerminateEscalatesToSigkill) {
  Runtime rt(2);
  auto st = rt.block_on([]() -> asio::awaitable<platform::Result<ExitStatus>> {
    Command cmd("sh", {"-c", "trap '' TERM; echo ready; sleep 30"});
    cmd.new_process_group = true;
    auto child = Child::spawn(co_await asio::this_coro::executor, cmd);
    if (!child) co_return platform::fail(child.error());
    auto out = child->take_stdout();
    std::array<char, 16> buf{};
    co_await out->async_read_some(asio::buffer(buf), asio::use_awaitable);
    co_return co_await terminate(*child, std::chrono::milliseconds(100));
  }());
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(st->signal, SIGKILL);

  Runtime rt2(2);
  auto polite = rt2.block_on([]() -> asio::awaitable<platform::Result<ExitStatus>> {
    auto child = Child::spawn(co_await asio::this_coro::executor, make_cmd("sleep", "30"));
    if (!child) co_return platform::fail(child.error());
    co_return co_await terminate(*child, std::chrono::seconds(10));
  }());
  ASSERT_TRUE(polite);
  EXPECT_EQ(polite->signal, SIGTERM);
}

TEST(Child, WaitOrKillLetsAChildThatWasToldToStopEndOnItsOwn) {
  struct Case {
    const char* script;
    bool close_input;
    int code;
    int signal;
  };
  // `cat` ends at the end of its input; a child that ignores it is killed
  // once the grace has passed.
  for (const Case& c : {Case{"cat; exit 3", true, 3, 0}, Case{"cat; sleep 30", true, -1, SIGKILL},
                        Case{"sleep 30", false, -1, SIGKILL}}) {
    SCOPED_TRACE(c.script);
    Runtime rt(2);
    auto st = rt.block_on([&c]() -> asio::awaitable<platform::Result<ExitStatus>> {
      Command cmd("sh", {"-c", c.script});
      cmd.stdin_mode = Stdio::Pipe;
      auto child = Child::spawn(co_await asio::this_coro::executor, cmd);
      if (!child) co_return platform::fail(child.error());
      auto in = child->take_stdin();
      if (c.close_input) in.reset();
      co_return co_await wait_or_kill(*child, std::chrono::milliseconds(c.signal ? 300 : 20000));
    }());
    ASSERT_TRUE(st) << st.error().display();
    if (c.signal) {
      EXPECT_EQ(st->signal, std::optional<int>(c.signal));
    } else {
      EXPECT_EQ(st->code, std::optional<int>(c.code));
    }
  }
}

TEST(Child, DroppedOwnerKillsAndReapsTheChild) {
  Runtime rt(1);
  int pid = rt.block_on([]() -> asio::awaitable<int> {
    auto child = Child::spawn(co_await asio::this_coro::executor, make_cmd("sleep", "30"));
    EXPECT_TRUE(child);
    co_return child->pid();
  }());
  ASSERT_GT(pid, 0);
  // Reaped: the pid is no longer our child at all (not even a zombie).
  EXPECT_TRUE(eventually([&] {
    int st;
    return ::waitpid(pid, &st, WNOHANG) < 0 && errno == ECHILD;
  }));
}

TEST(Child, StartFailureIsAnError) {
  Runtime rt(1);
  rt.block_on([]() -> asio::awaitable<void> {
    auto child = Child::spawn(co_await asio::this_coro::executor, Command("/nonexistent/vesk-prog"));
    EXPECT_FALSE(child);
    if (!child) {
      EXPECT_EQ(child.error().kind(), platform::ErrorKind::NotFound);
    }
  }());
}

// A child that leads its own group ends as a whole, however it ends: once
// the wait (or the poll) has its status, nothing it started runs any more
// when it did not end well, and what it left behind after a good end gets
// SIGKILL all the same. Killed from outside here is what the OOM killer
// does to git; "exit 3" is a git that dies on an error.
TEST(Child, AGroupLeaderEndsWithWhatItStarted) {
  enum class End { KilledFromOutside, FailsOnItsOwn, SucceedsOnItsOwn };
  const struct {
    const char* what;
    End end;
    bool polled;  // try_wait instead of wait
    const char* script;
  } cases[] = {
      {"killed, waited for", End::KilledFromOutside, false, "sleep 60 & echo $!; sleep 60 & echo $!; wait"},
      {"killed, polled", End::KilledFromOutside, true, "sleep 60 & echo $!; sleep 60 & echo $!; wait"},
      {"fails, waited for", End::FailsOnItsOwn, false, "sleep 60 & echo $!; sleep 60 & echo $!; read x; exit 3"},
      {"succeeds, waited for", End::SucceedsOnItsOwn, false, "sleep 60 & echo $!; sleep 60 & echo $!; read x; exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Runtime rt(2);
    std::vector<int> started;
    auto st = rt.block_on([&]() -> asio::awaitable<platform::Result<ExitStatus>> {
      Command cmd("sh", {"-c", c.script});
      cmd.new_process_group = true;
      cmd.stdin_mode = Stdio::Pipe;
      auto child = Child::spawn(co_await asio::this_coro::executor, cmd);
      if (!child) co_return platform::fail(child.error());
      auto out = child->take_stdout();
      std::string text;
      std::array<char, 64> buf{};
      while (std::count(text.begin(), text.end(), '\n') < 2) {
        std::size_t n = co_await out->async_read_some(asio::buffer(buf), asio::use_awaitable);
        text.append(buf.data(), n);
      }
      std::istringstream lines(text);
      for (int pid; lines >> pid;) started.push_back(pid);
      if (c.end == End::KilledFromOutside) {
        ::kill(child->pid(), SIGKILL);  // the leader only
      } else {
        child->take_stdin().reset();
      }
      if (!c.polled) co_return co_await child->wait();
      for (;;) {
        auto polled = child->try_wait();
        if (!polled) co_return platform::fail(std::move(polled).error());
        if (*polled) co_return **polled;
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }());
    ASSERT_TRUE(st) << st.error().display();
    ASSERT_EQ(started.size(), 2u);
    if (c.end == End::SucceedsOnItsOwn) {
      EXPECT_TRUE(st->success());
      for (int pid : started) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
    } else {
      EXPECT_FALSE(st->success());
      for (int pid : started) EXPECT_TRUE(gone(pid)) << pid;  // before the status came
    }
  }
}
