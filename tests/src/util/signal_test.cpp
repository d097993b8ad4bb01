#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "src/util/shutdown.hpp"

namespace asio = boost::asio;

namespace {

// Runs shutdown_signal in a child process that then receives `sig`; the
// child prints what the signal future logged and whether it completed.
std::string outcome_of(int sig) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    asio::io_context ioc;
    bool done = false;
    asio::co_spawn(ioc, vesk::shutdown_signal(), [&](std::exception_ptr) { done = true; });
    std::thread killer([sig] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::kill(::getpid(), sig);
    });
    ioc.run();
    killer.join();
    const char* text = done ? "completed" : "not completed";
    (void)!write(out[1], text, strlen(text));
    _exit(0);
  }
  close(out[1]);
  char buf[64] = {};
  auto n = read(out[0], buf, sizeof buf - 1);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return std::string(buf, n > 0 ? n : 0);
}

}  // namespace

// Each signal completes the future (the process goes on to shut down
// instead of dying of the signal).
TEST(ShutdownSignal, SigtermAndSigintEachCompleteIt) {
  EXPECT_EQ(outcome_of(SIGTERM), "completed");
  EXPECT_EQ(outcome_of(SIGINT), "completed");
}
