#include "src/nostr/lifecycle/repository_lifecycle_locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <fstream>

#include "platform/async/runtime.hpp"
#include "platform/async/task_group.hpp"
#include "platform/base/encoding.hpp"

namespace vesk::nostr::lifecycle {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct Dir {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("vesk-locks-" + platform::random_alnum(10));
  Dir() { std::filesystem::create_directories(path); }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

TEST(RepositoryLifecycleLocks, SipHashMatchesTheReferenceVector) {
  // The SipHash-2-4 vector of its paper: key 00..0f, message 00..0e.
  std::string msg;
  for (int i = 0; i < 15; ++i) msg += static_cast<char>(i);
  EXPECT_EQ(siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, msg), 0xa129ca6149be45e5ULL);
  auto name = RepositoryLifecycleLocks::lock_file_name({std::string(64, 'a'), "repo"});
  EXPECT_EQ(name.size(), 21u);
  EXPECT_TRUE(name.ends_with(".lock"));
  EXPECT_NE(name, RepositoryLifecycleLocks::lock_file_name({std::string(64, 'a'), "repo2"}));
  // The separator keeps "ab"+"c" apart from "a"+"bc".
  EXPECT_NE(RepositoryLifecycleLocks::lock_file_name({"ab", "c"}), RepositoryLifecycleLocks::lock_file_name({"a", "bc"}));
}

TEST(RepositoryLifecycleLocks, WritersExcludeReadersAndEachOther) {
  platform::async::Runtime rt(2);
  auto locks = RepositoryLifecycleLocks::in_memory();
  std::vector<std::string> order;
  std::mutex mu;
  auto note = [&](std::string s) {
    std::lock_guard l(mu);
    order.push_back(std::move(s));
  };
  rt.block_on([&]() -> asio::awaitable<void> {
    platform::async::TaskGroup tasks(co_await asio::this_coro::executor);
    // Named first: braced temporaries inside a co_await are destroyed twice by this compiler.
    std::vector<RepositoryScope> scopes{{"o", "r"}, {"o", "r"}, {"o", "other"}};
    auto guards = co_await locks->write_repositories(std::move(scopes));
    EXPECT_EQ(guards.size(), 2u);  // the same scope twice is one guard
    tasks.spawn("reader", [&]() -> asio::awaitable<void> {
      RepositoryScope scope{"o", "r"};
      auto read = co_await locks->read_repository(std::move(scope));
      note("read");
    });
    tasks.spawn("other scope", [&]() -> asio::awaitable<void> {
      RepositoryScope scope{"o", "elsewhere"};
      auto read = co_await locks->read_repository(std::move(scope));
      note("elsewhere");
    });
    co_await sleep_for(100ms);
    note("release");
    guards.clear();
    co_await tasks.join();
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"elsewhere", "release", "read"}));
}

TEST(RepositoryLifecycleLocks, AFileLockHeldElsewhereDelaysTheWriter) {
  Dir dir;
  platform::async::Runtime rt(2);
  auto locks = RepositoryLifecycleLocks::for_git_data_path(dir.path);
  const RepositoryScope scope{std::string(64, 'b'), "repo"};
  const auto file = dir.path / ".lifecycle-locks" / RepositoryLifecycleLocks::lock_file_name(scope);
  std::filesystem::create_directories(file.parent_path());
  // Another open file description, as another process would have.
  int other = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  std::atomic<bool> taken = false, released = false;
  rt.block_on([&]() -> asio::awaitable<void> {
    platform::async::TaskGroup tasks(co_await asio::this_coro::executor);
    tasks.spawn("writer", [&]() -> asio::awaitable<void> {
      auto guard = co_await locks->write_repository(scope);
      EXPECT_TRUE(released.load());
      EXPECT_TRUE(guard.holds_file_lock());
      taken = true;
    });
    co_await sleep_for(150ms);
    EXPECT_FALSE(taken.load());
    released = true;
    ::close(other);
    co_await tasks.join();
  }());
  EXPECT_TRUE(taken.load());
}

TEST(RepositoryLifecycleLocks, AnUnusableLockDirectoryLeavesTheInProcessLock) {
  Dir dir;
  // A file where the lock directory should be.
  std::ofstream(dir.path / ".lifecycle-locks") << "not a directory";
  platform::async::Runtime rt(1);
  auto locks = RepositoryLifecycleLocks::for_git_data_path(dir.path);
  rt.block_on([&]() -> asio::awaitable<void> {
    RepositoryScope scope{"o", "r"};
    auto guard = co_await locks->write_repository(std::move(scope));
    EXPECT_FALSE(guard.holds_file_lock());
  }());
}

}  // namespace
}  // namespace vesk::nostr::lifecycle
