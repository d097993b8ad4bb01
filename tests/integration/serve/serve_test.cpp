/*
 * Runs the built binary's `serve` command as a child process and judges it by exit status, output
 * text and the files it leaves behind. The start failures go through `run_serve`, which waits for
 * the child to end by itself; the other tests stop a running server and then read its output. A
 * listener to inherit is opened in the test process, named to the child by number in its
 * environment and listed among the descriptors to keep. Order in the log is checked by starting
 * each search where the previous line was found.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/server_fixture.hpp"

using vesk::testing::ChildProcess;
using vesk::testing::ServerProcess;

namespace {

// Runs `serve` to its end with extra settings; the exit status and output.
std::pair<int, std::string> run_serve(std::map<std::string, std::string> extra, std::vector<int> keep_fds = {}) {
  // Never started, but in scope until the child has ended, since the child is given its directory.
  ServerProcess base;  // for its defaults and temporary directory
  auto env = base.default_env();
  // Assignment, not insert, so a setting in `extra` replaces a default of the same name.
  for (auto& [k, v] : extra) env[k] = v;
  ChildProcess child;
  EXPECT_TRUE(child.spawn(VESK_BINARY_PATH, {"serve"}, env, base.dir(), keep_fds));
  // Nothing signals the child here, so this suits only settings that make `serve` end by itself.
  int status = child.wait();
  return {status, child.output()};
}

// Returns a descriptor the caller must close, or -1 when the address cannot be bound.
int loopback_socket(const char* addr, bool listen) {
  // Close-on-exec keeps the socket from passing to every child by accident, hence the `keep_fds`
  // lists.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and two sockets on one address do not
  // collide.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  if (listen) ::listen(fd, 8);
  return fd;
}

}  // namespace

TEST(Serve, StartFailuresExitWithStatusOneAndTheirMessage) {
  int listening = loopback_socket("127.0.0.1", true);
  // Differs from `listening` only in the missing listen call, so the last case fails for that
  // reason alone.
  int bound_only = loopback_socket("127.0.0.1", false);
  ASSERT_GE(listening, 0);
  ASSERT_GE(bound_only, 0);
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<int> fds;
    std::string error;
  } cases[] = {
      {{{"VESK_BIND_ADDRESS", "localhost:7334"}}, {}, "Error: invalid bind address 'localhost:7334'"},
      {{{"VESK_TEST_LISTENER_FD", std::to_string(listening)}, {"VESK_TEST", "true"}},
       {listening},
       "Error: VESK_TEST_LISTENER_FD is available only with VESK_TEST=1"},
      {{{"VESK_TEST_LISTENER_FD", "2"}, {"VESK_TEST", "1"}}, {}, "Error: test listener must not use a standard stream descriptor"},
      {{{"VESK_TEST_LISTENER_FD", std::to_string(bound_only)}, {"VESK_TEST", "1"}},
       {bound_only},
       "Error: test listener must be a listening loopback TCP socket"},
  };
  for (const auto& c : cases) {
    auto [status, out] = run_serve(c.env, c.fds);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
    // Logging is set up before the listener is looked at.
    EXPECT_NE(out.find("Starting vesk-quorl"), std::string::npos) << out;
    // The failure must come before the server announces an address.
    EXPECT_EQ(out.find("Starting HTTP server on"), std::string::npos) << out;
  }
  ::close(listening);
  ::close(bound_only);
}

TEST(Serve, AnInheritedListenerIsUsedInsteadOfTheBindAddress) {
  int fd = loopback_socket("127.0.0.2", true);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // The kernel chose the port, so it is read back, and `ntohs` turns it from network to host byte
  // order.
  std::string address = "127.0.0.2:" + std::to_string(ntohs(sa.sin_port));
  ServerProcess server;
  vesk::testing::ServerOptions options;
  options.env = {{"VESK_TEST_LISTENER_FD", std::to_string(fd)}, {"VESK_TEST", "1"}, {"VESK_BIND_ADDRESS", "not an address"}};
  options.keep_fds = {fd};
  // Kept in a variable because a failing ASSERT returns at once, which would skip the close below.
  bool started = server.start(options);
  ::close(fd);  // the child has its own copy
  ASSERT_TRUE(started) << server.output();
  EXPECT_EQ(server.address(), address);
  EXPECT_EQ(server.stop(), 0) << server.output();
}

TEST(Serve, SigtermRunsTheShutdownStepsInOrder) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.output();
  EXPECT_NE(server.address().find("127.0.0.1:"), std::string::npos);
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(server.stop(), 0) << server.output();
  const auto& out = server.output();
  std::size_t at = 0;
  for (const char* line : {"Starting vesk-quorl", "Starting HTTP server on", "Received SIGTERM, cleaning up...",
                           "Shutdown signal received, cleaning up..."}) {
    // A line logged before the previous one lies outside the searched range and gives `npos`, even
    // though it is in the output.
    auto pos = out.find(line, at);
    ASSERT_NE(pos, std::string::npos) << line << " missing or out of order in:\n" << out;
    at = pos;
  }
}

TEST(Serve, SigtermSavesBothSnapshotsAndTheNextStartRestoresThem) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.output();
  EXPECT_EQ(server.stop(), 0) << server.output();
  const auto& out = server.output();
  std::size_t at = 0;
  for (const char* line : {"Shutdown signal received, cleaning up...", "Purgatory state saved to disk",
                           "Rejected events cache saved to disk"}) {
    auto pos = out.find(line, at);
    ASSERT_NE(pos, std::string::npos) << line << " missing or out of order in:\n" << out;
    at = pos;
  }
  // A first start has nothing to restore.
  EXPECT_EQ(out.find("Restored"), std::string::npos) << out;
  EXPECT_EQ(out.find("Failed to restore"), std::string::npos) << out;
  const auto purgatory = server.dir() / "git" / "purgatory-state.json";
  const auto rejected = server.dir() / "git" / "rejected-events-cache.json";
  for (const auto& file : {purgatory, rejected}) {
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    // The mask drops the file type bits from `st_mode`; 0600 is read and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  for (const auto& entry : std::filesystem::directory_iterator(server.dir() / "git"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();

  // The order of the cases matters: the first needs the files as the stopped server saved them,
  // the second overwrites both.
  struct Case {
    std::string purgatory_content, rejected_content;  // empty: keep what the last run saved
    std::vector<std::string> lines;
  } cases[] = {
      {"", "", {"Restored purgatory state from disk", "Restored rejected events index from disk"}},
      {"not json", "{\"version\": 1}",
       {"Failed to restore purgatory state: ", ", starting empty",
        "Failed to restore rejected events index: missing field `saved_at`"}},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of the statement, so the content is written before
    // the child starts.
    if (!c.purgatory_content.empty()) std::ofstream(purgatory) << c.purgatory_content;
    if (!c.rejected_content.empty()) std::ofstream(rejected) << c.rejected_content;
    ChildProcess again;
    ASSERT_TRUE(again.spawn(VESK_BINARY_PATH, {"serve"}, server.default_env(), server.dir()));
    // Waiting for this line puts the signal after the restore messages and into a running server.
    ASSERT_TRUE(again.wait_for_output("Starting HTTP server on ")) << again.output();
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0) << again.output();
    std::size_t from = 0;
    // Two entries can be parts of one message: the text between "state: " and ", starting empty"
    // is left open.
    for (const auto& line : c.lines) {
      auto pos = again.output().find(line, from);
      ASSERT_NE(pos, std::string::npos) << line << " missing in:\n" << again.output();
      from = pos;
    }
    EXPECT_NE(again.output().find("Rejected events cache saved to disk"), std::string::npos) << again.output();
  }
}

// The blocking directories are made after the start, so only the saves meet them, not the restore.
TEST(Serve, AFailedSnapshotAtShutdownIsLoggedAndTheExitStatusStaysZero) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.output();
  // A directory in each file's place makes both saves fail, also for root.
  std::filesystem::create_directories(server.dir() / "git" / "purgatory-state.json" / "blocker");
  std::filesystem::create_directories(server.dir() / "git" / "rejected-events-cache.json" / "blocker");
  EXPECT_EQ(server.stop(), 0) << server.output();
  EXPECT_NE(server.output().find("Failed to save purgatory state: "), std::string::npos) << server.output();
  // Looked for separately: the first failed save must not keep the second from being tried.
  EXPECT_NE(server.output().find("Failed to save rejected events cache: "), std::string::npos) << server.output();
}
