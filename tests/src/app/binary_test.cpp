// Runs the built program for what only the process shows: exit statuses and
// where its output goes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_launch.hpp"

namespace {

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs the binary with exactly `env` as its environment, in `cwd`.
Run run(std::vector<std::string> args, std::vector<std::string> env, const std::filesystem::path& cwd) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    vesk::testing::end_with_parent(parent);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv{const_cast<char*>(VESK_BINARY_PATH)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(VESK_BINARY_PATH, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Run r;
  // Output is small; read stdout then stderr.
  r.out = drain(out[0]);
  r.err = drain(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vesk-binary-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "work");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(Binary, VersionAndHiddenArgument) {
  auto r = run({"-V"}, {}, dir_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "vesk-quorl 3.0.7\n");

  // Answered before .env is read: a .env that would break parsing is ignored.
  std::ofstream(dir_ / ".env") << "VESK_PRIVATE_MODE=bogus\n";
  r = run({"--internal-test-listener-support", "--anything"}, {}, dir_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "vesk-test-listener-v1\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Binary, UsageErrorsGoToStandardErrorWithStatusTwo) {
  auto r = run({}, {}, dir_ / "work");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("--domain <DOMAIN>"), std::string::npos) << r.err;

  r = run({"serve", "--internal-test-listener-support"}, {"VESK_DOMAIN=x"}, dir_ / "work");
  EXPECT_EQ(r.status, 2);

  r = run({"--help"}, {}, dir_ / "work");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("holding-eject"), std::string::npos);
}

TEST_F(Binary, DotenvFromParentFillsOnlyMissingVariables) {
  // The .env sits in the parent of the working directory. Its invalid value
  // shows that it was read; with the variable set in the process it is not.
  std::ofstream(dir_ / ".env") << "VESK_METRICS_ENABLED=bogus\n";
  auto r = run({}, {}, dir_ / "work");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("VESK_METRICS_ENABLED"), std::string::npos) << r.err;

  r = run({}, {"VESK_METRICS_ENABLED=false"}, dir_ / "work");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.find("VESK_METRICS_ENABLED"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--domain"), std::string::npos) << r.err;
}

TEST_F(Binary, FailingSubcommandReportsErrorWithStatusOne) {
  auto r = run({"integrity-check", "--identifier", "../escape"}, {"VESK_GIT_DATA_PATH=" + dir_.string()},
               dir_ / "work");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
}

}  // namespace
