#include "platform/process/environment.hpp"
#include "platform/process/run.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

using namespace platform::process;

namespace {

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST(RunCapture, ArgumentsReachTheChildVerbatimWithoutAShell) {
  auto dir = std::filesystem::temp_directory_path() / ("vesk-run-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Command cmd("printf", {"%s\n", "$(touch pwned)", "*", "a b", "--end-of-options", ""});
  cmd.cwd = dir;
  auto out = run_capture(cmd);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(lines(out->stdout_data), (std::vector<std::string>{"$(touch pwned)", "*", "a b", "--end-of-options", ""}));
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  std::filesystem::remove_all(dir);
}

TEST(RunCapture, ChildEnvironmentHasNoSecrets) {
  setenv("VESK_RELAY_OWNER_NSEC", "nsec1secret", 1);
  setenv("CREDENTIALS_DIRECTORY", "/run/credentials/x", 1);
  setenv("VESK_PROCESS_TEST_PLAIN", "kept", 1);
  setenv("VESK_PROCESS_TEST_EXTRA_SECRET", "hidden", 1);
  add_secret_variable("VESK_PROCESS_TEST_EXTRA_SECRET");
  Command cmd("env");
  cmd.env("GIT_OBJECT_DIRECTORY", "/x/objects");
  cmd.env_remove.push_back("VESK_PROCESS_TEST_REMOVED");
  setenv("VESK_PROCESS_TEST_REMOVED", "gone", 1);
  auto out = run_capture(cmd);
  ASSERT_TRUE(out) << out.error().display();
  auto env = out->stdout_data;
  EXPECT_EQ(env.find("nsec1secret"), std::string::npos);
  EXPECT_EQ(env.find("CREDENTIALS_DIRECTORY"), std::string::npos);
  EXPECT_EQ(env.find("VESK_PROCESS_TEST_EXTRA_SECRET"), std::string::npos);
  EXPECT_EQ(env.find("VESK_PROCESS_TEST_REMOVED"), std::string::npos);
  EXPECT_NE(env.find("VESK_PROCESS_TEST_PLAIN=kept"), std::string::npos);
  EXPECT_NE(env.find("GIT_OBJECT_DIRECTORY=/x/objects"), std::string::npos);
  EXPECT_NE(env.find("PATH="), std::string::npos);
  unsetenv("VESK_RELAY_OWNER_NSEC");
  unsetenv("CREDENTIALS_DIRECTORY");
}

TEST(RunCapture, OnlyTheStandardStreamsAreInherited) {
  // A descriptor opened without close-on-exec, as a careless library might.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 100), 100);
  auto out = run_capture(Command("ls", {"-1", "/proc/self/fd"}));
  ::close(100);
  ::close(leaked);
  ASSERT_TRUE(out) << out.error().display();
  auto fds = lines(out->stdout_data);
  // 0, 1, 2 and the directory ls itself is reading.
  EXPECT_LE(fds.size(), 4u) << out->stdout_data;
  for (const auto& fd : fds) EXPECT_NE(fd, "100");
}

TEST(RunCapture, StandardInputIsEmptyUnlessFed) {
  auto closed = run_capture(Command("cat"));
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->status.success());
  EXPECT_EQ(closed->stdout_data, "");

  auto fed = run_capture(Command("cat"), std::string_view("hello\n"));
  ASSERT_TRUE(fed);
  EXPECT_EQ(fed->stdout_data, "hello\n");
}

TEST(RunCapture, LargeInputAndBothOutputsDoNotDeadlock) {
  std::string input(1 << 20, 'x');
  // stderr fills well past a pipe's capacity while stdout is still open.
  Command cmd("sh", {"-c", "head -c 300000 /dev/zero >&2; cat; head -c 300000 /dev/zero >&2"});
  auto out = run_capture(cmd, input);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->stdout_data.size(), input.size());
  EXPECT_EQ(out->stderr_data.size(), 600000u);
}

TEST(RunCapture, ChildThatIgnoresItsInputStillCompletes) {
  std::string input(4 << 20, 'y');
  auto out = run_capture(Command("true"), input);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->status.success());
}

TEST(RunCapture, StartFailuresAreErrors) {
  auto missing = run_capture(Command("vesk-no-such-program-xyz"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), platform::ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "No such file or directory");

  Command in_missing_dir("true");
  in_missing_dir.cwd = "/nonexistent/vesk/dir";
  auto no_dir = run_capture(in_missing_dir);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().kind(), platform::ErrorKind::NotFound);
}

TEST(RunCapture, ExitCodesAndSignalsAreReported) {
  auto code = run_capture(Command("sh", {"-c", "echo oops >&2; exit 3"}));
  ASSERT_TRUE(code);
  EXPECT_FALSE(code->status.success());
  EXPECT_EQ(code->status.code, 3);
  EXPECT_EQ(code->stderr_data, "oops\n");
  EXPECT_EQ(code->status.describe(), "exit status 3");

  auto sig = run_capture(Command("sh", {"-c", "kill -9 $$"}));
  ASSERT_TRUE(sig);
  EXPECT_FALSE(sig->status.success());
  EXPECT_FALSE(sig->status.code);
  EXPECT_EQ(sig->status.signal, 9);
}

TEST(LossyUtf8, InvalidSequencesBecomeReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case { std::string in, out; } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC3", R},                      // truncated at the end
      {"\xE2\x82" "x", R + "x"},        // truncated in the middle
      {"\xED\xA0\x80", R + R + R},      // surrogate half
      {"\xC0\xAF", R + R},              // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}
