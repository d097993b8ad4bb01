/*
 * Checks how the server starts, runs and stops, for the most part without a real one. The main
 * test hands `run_until` a hand-built server whose parts merely note that they ran, and compares
 * the whole recorded sequence for a stop by signal and for a failing accept loop. Log messages and
 * notes go into one shared list, so their order relative to each other is part of the check. The
 * other tests cover address parsing, start errors, the process-wide signal handler and the choice
 * of data directories.
 */
#include "src/app/server.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "platform/async/oneshot.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "platform/base/log.hpp"
#include "src/util/shutdown.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vesk::server::RelayServer;

namespace {

// Log sink and notebook of the fake parts at once. A log message is stored with its target in
// front, a note without one, so the two can be told apart in the list.
struct Recorder : platform::log::Sink {
  // Writers may be on different runtime threads, so both ways of adding a line take this lock. The
  // tests read `lines` without it, after `block_on` has returned and the sink is uninstalled.
  mutable std::mutex mu;
  std::vector<std::string> lines;
  bool enabled(platform::log::Level, std::string_view) const override { return true; }
  void write(platform::log::Level, std::string_view target, std::string_view message,
             std::span<const platform::log::Field>) override {
    std::lock_guard lk(mu);
    lines.push_back(std::string(target) + " " + std::string(message));
  }
  void note(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
};

// A server with every part the shutdown sequence touches, each noting when it
// runs.
RelayServer::Handle fake_server(asio::any_io_executor ex, std::shared_ptr<Recorder> rec, bool accept_fails) {
  auto handle = std::make_unique<RelayServer>();
  RelayServer& s = *handle;
  s.config.bind_address = "127.0.0.1:4242";
  s.effective_git_data_path = "/nonexistent";
  // Built from the executor alone and not bound here. The accept loop ignores the listener it is
  // given, so the address above is expected in the start message without this helper taking a
  // port.
  s.listener.emplace(ex);
  s.accept_loop = [rec, accept_fails](vesk::server::Listener) -> asio::awaitable<platform::Result<void>> {
    // 5 ms is shorter than the 20 ms the test waits before signalling, so in this mode the failure
    // is meant to come first.
    if (accept_fails) {
      co_await platform::async::sleep_for(5ms);
      rec->note("accept loop failed");
      co_return platform::fail("accept failed");
    }
    // The hour is never waited out: cancellation ends the sleep with an exception, which is noted
    // and then thrown on, so that the coroutine still ends as cancelled.
    try {
      co_await platform::async::sleep_for(1h);
    } catch (...) {
      rec->note("accept loop dropped");
      throw;
    }
    co_return platform::Result<void>{};
  };
  s.background = std::make_unique<platform::async::TaskGroup>(ex);
  // Two numbered tasks, since the test expects them to stop in the order in which they were
  // spawned.
  for (int i = 0; i < 2; ++i)
    s.background->spawn("bg", [rec, i]() -> asio::awaitable<void> {
      try {
        co_await platform::async::sleep_for(1h);
      } catch (...) {
        rec->note("background " + std::to_string(i) + " stopped");
        throw;
      }
    });
  s.stop_deletion_cleanup = [rec]() -> asio::awaitable<void> {
    rec->note("deletion cleanup stopped");
    co_return;
  };
  s.snapshots.save_purgatory = [rec](const std::filesystem::path& p) -> platform::Result<void> {
    rec->note("save " + p.string());
    return {};
  };
  // Fails after noting its path, which lets the test see that the error is logged and does not
  // become the result of the run.
  s.snapshots.save_rejected_events = [rec](const std::filesystem::path& p) -> platform::Result<void> {
    rec->note("save " + p.string());
    return platform::fail("disk full");
  };
  return handle;
}

}  // namespace

// Both ways of stopping must lead through the same cleanup in the same order: background tasks,
// deletion cleanup, purgatory snapshot, rejected-events snapshot.
TEST(RunUntil, SignalThenBackgroundThenDeletionThenBothSnapshotsEvenWhenOneFails) {
  for (bool accept_fails : {false, true}) {
    auto rec = std::make_shared<Recorder>();
    platform::log::install(rec);
    platform::async::Runtime rt(4);
    auto result = rt.block_on([&]() -> asio::awaitable<platform::Result<void>> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = platform::async::oneshot<int>();
      // The receiver is a parameter and not a capture. Captures live in the lambda object, here a
      // temporary that is gone by the time the coroutine resumes, while parameters are moved into
      // the coroutine's own frame.
      auto shutdown = [](platform::async::OneshotReceiver<int> r) -> asio::awaitable<void> {
        (void)co_await r.recv();
      }(std::move(rx));
      auto signal_later = [](platform::async::OneshotSender<int> t) -> asio::awaitable<void> {
        co_await platform::async::sleep_for(20ms);
        (void)t.send(1);
      };
      platform::async::TaskGroup helper(ex);
      helper.spawn("signal", signal_later(std::move(tx)));
      auto r = co_await RelayServer::run_until(fake_server(ex, rec, accept_fails), std::move(shutdown));
      // When accepting fails after 5 ms the signal task may still be asleep, so it is stopped
      // before the group goes out of scope.
      co_await helper.shutdown();
      co_return r;
    }());
    platform::log::install(nullptr);
    std::vector<std::string> expected{"vesk_quorl::server Starting HTTP server on 127.0.0.1:4242"};
    if (accept_fails) {
      expected.push_back("accept loop failed");
    } else {
      expected.push_back("accept loop dropped");
      // The note comes before this message: the accept loop is dropped first and the shutdown
      // logged afterwards. A failing loop gets no such message, as no signal ended the run.
      expected.push_back("vesk_quorl::server Shutdown signal received, cleaning up...");
    }
    // The shared tail of both runs. The snapshot file names are appended to the server's git data
    // path, and the second snapshot leaves a failure line where the first leaves a success line.
    for (const char* s :
         {"background 0 stopped", "background 1 stopped", "deletion cleanup stopped",
          "save /nonexistent/purgatory-state.json", "vesk_quorl::server Purgatory state saved to disk",
          "save /nonexistent/rejected-events-cache.json",
          "vesk_quorl::server Failed to save rejected events cache: disk full"})
      expected.push_back(s);
    EXPECT_EQ(rec->lines, expected) << (accept_fails ? "accept loop failing" : "signal");
    // The accept loop alone decides the result here. The snapshot that fails in both runs does not
    // turn a signalled stop into an error.
    EXPECT_EQ(result.has_value(), !accept_fails);
    if (!result) {
      EXPECT_EQ(result.error().display(), "accept failed");
    }
  }
}

// Host names are not resolved, a port is required, and IPv6 needs its brackets, since in `::1:80`
// the port could not be told from the address. 65535 is the largest 16-bit port, so 65536 is
// refused, as is the signed `+80`. Port 0 is accepted.
TEST(ParseSocketAddress, TakesAddressesWithPortsOnly) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: refused
  } cases[] = {{"127.0.0.1:7334", "127.0.0.1:7334"}, {"[::1]:0", "[::1]:0"},   {"0.0.0.0:65535", "0.0.0.0:65535"},
               {"localhost:7334", nullptr},          {"127.0.0.1", nullptr},    {"::1:80", nullptr},
               {"[127.0.0.1]:80", nullptr},          {"127.0.0.1:65536", nullptr}, {"127.0.0.1:+80", nullptr},
               {"[::1]80", nullptr}};
  for (const auto& c : cases) {
    auto r = vesk::server::parse_socket_address(c.text);
    if (c.formatted) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(vesk::server::format_address(*r), c.formatted);
    } else {
      EXPECT_FALSE(r.has_value()) << c.text;
    }
  }
}

TEST(RelayServerStart, ReportsBadAndUnbindableAddressesWithTheirCauses) {
  platform::async::Runtime rt(2);
  // Hold a port so binding it again fails.
  asio::io_context io;
  // Port 0 lets the system choose a free port. This constructor also binds and listens, so the
  // number read next is really in use for the rest of the test.
  asio::ip::tcp::acceptor held(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = held.local_endpoint().port();
  struct Case {
    std::string bind;
    std::string outer;
  } cases[] = {{"localhost:7334", "invalid bind address 'localhost:7334'"},
               {"127.0.0.1:" + std::to_string(port), "failed to bind 127.0.0.1:" + std::to_string(port)}};
  for (const auto& c : cases) {
    vesk::config::Config config;
    config.bind_address = c.bind;
    config.metrics_enabled = false;
    auto chain = rt.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
      auto r = co_await RelayServer::start(config);
      // An unexpected start yields a single entry, which fails the size check below and shows up
      // there as `started`.
      if (r) co_return std::vector<std::string>{"started"};
      co_return r.error().chain();
    }());
    // One outer message and one cause. The size proves that the cause is there; its wording is not
    // compared.
    ASSERT_EQ(chain.size(), 2u) << c.bind;
    EXPECT_EQ(chain[0], c.outer);
  }
}

TEST(ShutdownSignal, CompletesOnSigtermAndKeepsTheHandlerForLaterSignals) {
  auto rec = std::make_shared<Recorder>();
  platform::log::install(rec);
  platform::async::Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    platform::async::TaskGroup group(ex);
    // The delay gives `shutdown_signal` time to install its handler. Before that, SIGTERM would
    // have its default effect and end the test process.
    group.spawn("raise", []() -> asio::awaitable<void> {
      co_await platform::async::sleep_for(20ms);
      ::kill(::getpid(), SIGTERM);
    });
    co_await vesk::shutdown_signal();
    co_await group.join();
  }());
  ::kill(::getpid(), SIGTERM);  // the process survives: the handler stays
  ::kill(::getpid(), SIGINT);
  platform::log::install(nullptr);
  // Must stop the test on an empty list, because `front` on an empty vector is undefined. Just the
  // first line is compared, so anything the two later signals log does not matter.
  ASSERT_FALSE(rec->lines.empty());
  EXPECT_EQ(rec->lines.front(), "vesk_quorl Received SIGTERM, cleaning up...");
}

// The relay data directory is locked only when the events live there, and
// one directory under two names is locked once.
TEST(ServerDataDirectories, TheGitDataDirectoryAndTheRelayDataDirectoryOfAStoreOnDisk) {
  // The process id keeps test runs that overlap in time out of each other's directories.
  const auto root = std::filesystem::temp_directory_path() / ("vesk-data-dirs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "git");
  std::filesystem::create_directories(root / "relay");
  struct Case {
    vesk::config::DatabaseBackend backend;
    std::filesystem::path relay;
    // Compared as an ordered list, the git directory first. In the third case the relay path is
    // the git directory spelled with a trailing `.`, so a single entry is expected.
    std::vector<std::filesystem::path> locked;
  } cases[] = {
      {vesk::config::DatabaseBackend::Lmdb, root / "relay", {root / "git", root / "relay"}},
      {vesk::config::DatabaseBackend::Memory, root / "relay", {root / "git"}},
      {vesk::config::DatabaseBackend::Lmdb, root / "git" / ".", {root / "git"}},
  };
  for (const auto& c : cases) {
    vesk::config::Config config;
    config.database_backend = c.backend;
    config.relay_data_path = c.relay.string();
    std::vector<std::filesystem::path> locked;
    for (const auto& d : vesk::server::server_data_directories(config, root / "git"))
      locked.push_back(d.directory.path);
    EXPECT_EQ(locked, c.locked) << c.relay;
  }
  std::filesystem::remove_all(root);
}
