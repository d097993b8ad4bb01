/*
 * Drives the repository lock table with coroutines on a real runtime and checks who must wait for
 * whom: readers and writers of a scope, requests and promotions of an identifier, and holders of
 * the same lock file. The common shape is to take a guard or mark, spawn tasks that need the other
 * side, sleep until they block, write a note, release, join, and compare the order of the notes.
 * In-memory tables cover the rules inside one process, while tables over a directory add flock on
 * files in .lifecycle-locks, with a second descriptor or a second table standing for another
 * process. Guards and marks let go when destroyed or overwritten with an empty one, so their C++
 * scopes are part of what is tested.
 */
#include "src/nostr/lifecycle/repository_lifecycle_locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <fstream>
#include <optional>

#include "platform/async/runtime.hpp"
#include "platform/async/task_group.hpp"
#include "platform/base/encoding.hpp"
#include "src/util/test_seams.hpp"

namespace vesk::nostr::lifecycle {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Suspends the coroutine and not its thread, so the runtime's few workers stay free to run the
// tasks a test is waiting to see blocked.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// What a test's tasks did, in the order they did it: note("x").
struct Notes {
  std::vector<std::string> order;  // guarded by mu
  std::mutex mu;
  // Tasks run on two runtime threads, so the push needs the mutex. The final comparisons read
  // `order` without it, after join() has ended the tasks.
  void operator()(std::string s) {
    std::lock_guard l(mu);
    order.push_back(std::move(s));
  }
};

// A request's wait: notes `name` once no promotion of "r" is under way.
void note_when_promotions_of_r_ended(platform::async::TaskGroup& tasks, RepositoryLifecycleLocks& locks, Notes& note,
                                     std::string name) {
  // `name` is copied because the task outlives this call; `locks` and `note` are references and
  // must live until the caller has joined `tasks`.
  tasks.spawn("request", [&locks, &note, name]() -> asio::awaitable<void> {
    std::set<std::string> identifiers{"r"};
    co_await locks.promotions_ended(std::move(identifiers));
    note(name);
  });
}

struct Dir {
  // The random suffix keeps tests and parallel runs out of each other's lock files.
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("vesk-locks-" + platform::random_alnum(10));
  Dir() { std::filesystem::create_directories(path); }
  ~Dir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path, ec);
  }
};

TEST(RepositoryLifecycleLocks, SipHashMatchesTheReferenceVector) {
  // The SipHash-2-4 vector of its paper: key 00..0f, message 00..0e.
  std::string msg;
  // Appended byte by byte because the message starts with a NUL, at which a string literal passed
  // as a C string would end.
  for (int i = 0; i < 15; ++i) msg += static_cast<char>(i);
  // The key goes in as two little-endian halves: bytes 00..07 read that way give
  // 0x0706050403020100, bytes 08..0f the second word.
  EXPECT_EQ(siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, msg), 0xa129ca6149be45e5ULL);
  auto name = RepositoryLifecycleLocks::lock_file_name({std::string(64, 'a'), "repo"});
  // 16 characters of hash and the 5 of ".lock" make 21, whatever the length of owner and
  // identifier.
  EXPECT_EQ(name.size(), 21u);
  EXPECT_TRUE(name.ends_with(".lock"));
  EXPECT_NE(name, RepositoryLifecycleLocks::lock_file_name({std::string(64, 'a'), "repo2"}));
  // The separator keeps "ab"+"c" apart from "a"+"bc".
  EXPECT_NE(RepositoryLifecycleLocks::lock_file_name({"ab", "c"}), RepositoryLifecycleLocks::lock_file_name({"a", "bc"}));
}

TEST(RepositoryLifecycleLocks, WritersExcludeReadersAndEachOther) {
  platform::async::Runtime rt(2);
  auto locks = RepositoryLifecycleLocks::in_memory();
  Notes note;
  auto& order = note.order;
  rt.block_on([&]() -> asio::awaitable<void> {
    platform::async::TaskGroup tasks(co_await asio::this_coro::executor);
    // Named first: braced temporaries inside a co_await are destroyed twice by this compiler.
    std::vector<RepositoryScope> scopes{{"o", "r"}, {"o", "r"}, {"o", "other"}};
    // Asking for {"o", "r"} twice must not lock it twice: the second exclusive lock would wait for
    // the first, which this same coroutine holds, and the call would not return.
    auto guards = co_await locks->write_repositories(std::move(scopes));
    EXPECT_EQ(guards.size(), 2u);  // the same scope twice is one guard
    tasks.spawn("reader", [&]() -> asio::awaitable<void> {
      RepositoryScope scope{"o", "r"};
      auto read = co_await locks->read_repository(std::move(scope));
      note("read");
    });
    // The counterpart to the reader above: a scope nobody writes is granted while the two write
    // guards are held, so "elsewhere" comes before "release".
    tasks.spawn("other scope", [&]() -> asio::awaitable<void> {
      RepositoryScope scope{"o", "elsewhere"};
      auto read = co_await locks->read_repository(std::move(scope));
      note("elsewhere");
    });
    // Long enough for both tasks to get as far as they can. A reader that was not held back would
    // put "read" ahead of "release".
    co_await sleep_for(100ms);
    note("release");
    // Destroying the guards is what frees the scopes. It has to happen before the join, which
    // waits for the blocked reader.
    guards.clear();
    co_await tasks.join();
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"elsewhere", "release", "read"}));
}

TEST(RepositoryLifecycleLocks, APromotionMarkOutlivesTheReadLockItWasMadeFromAndEndsTheWaitForIt) {
  platform::async::Runtime rt(2);
  auto locks = RepositoryLifecycleLocks::in_memory();
  Notes note;
  auto& order = note.order;
  rt.block_on([&]() -> asio::awaitable<void> {
    platform::async::TaskGroup tasks(co_await asio::this_coro::executor);
    RepositoryScope pushed{"o", "r"};
    auto read = co_await locks->read_repository(std::move(pushed));
    // promote() is called on an rvalue: it uses up the read guard and leaves the mark in its
    // place.
    PromotionMark mark = std::move(read).promote();
    // The read lock is gone, the mark stays: by identifier, whoever owns it.
    RepositoryScope scope{"o", "r"};
    // Being granted at all is the check that the read lock is gone, since a writer waits for
    // readers of the same scope.
    auto write = co_await locks->write_repository(std::move(scope));
    // One marked identifier in the set is enough: {"other", "r"} is under way because of "r",
    // {"other"} alone is not.
    EXPECT_TRUE(locks->promotion_under_way({"r"}));
    EXPECT_TRUE(locks->promotion_under_way({"other", "r"}));
    EXPECT_FALSE(locks->promotion_under_way({"other"}));
    // Gives back the write lock, so that the wait that follows can depend on nothing but the mark.
    write = LifecycleWriteGuard();
    note_when_promotions_of_r_ended(tasks, *locks, note, "ended");
    co_await sleep_for(100ms);
    note("promoted");
    // Overwriting the mark ends the promotion and wakes the request. The note is written first, so
    // "promoted" precedes "ended" however the threads are scheduled.
    mark = PromotionMark();
    co_await tasks.join();
    EXPECT_FALSE(locks->promotion_under_way({"r"}));
    // A guard the store did not make marks nothing.
    PromotionMark none = LifecycleReadGuard().promote();
    EXPECT_FALSE(locks->promotion_under_way({"r"}));
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"promoted", "ended"}));
}

// The identifier's order: a request in line waits for the promotions under
// way when it lined up and for those that join them, while promotions that
// begin on their own, pushes and promotions with none to join wait for the
// request; another identifier's are not held back.
TEST(RepositoryLifecycleLocks, ARequestInLineWaitsOnlyForThePromotionsUnderWayWhenItCame) {
  platform::async::Runtime rt(2);
  auto locks = RepositoryLifecycleLocks::in_memory();
  Notes note;
  auto& order = note.order;
  rt.block_on([&]() -> asio::awaitable<void> {
    platform::async::TaskGroup tasks(co_await asio::this_coro::executor);
    // Taken without a co_await, before anyone lines up: this is the promotion already under way
    // when the request comes.
    PromotionMark pushed = locks->mark_promotion("r");
    std::set<std::string> read{"r"};
    // Held in an optional so that the place in line can be given up in the middle of the
    // coroutine.
    auto line = std::make_optional(locks->line_up(std::move(read)));
    EXPECT_TRUE(locks->request_in_line("r"));
    EXPECT_TRUE(locks->request_in_line());
    EXPECT_FALSE(locks->request_in_line("other"));
    // Joins the push's promotion at once: the request waits for it too.
    PromotionMark nested = co_await locks->begin_promotion("r", PromotionStart::BesidePromotions);
    // Nobody is in line for "other", so even an AfterRequests start returns at once. The mark
    // lives to the end of the coroutine, which is why "other" is still under way in the last
    // check.
    PromotionMark elsewhere = co_await locks->begin_promotion("other", PromotionStart::AfterRequests);
    tasks.spawn("fetch", [&]() -> asio::awaitable<void> {
      // Unlike BesidePromotions, AfterRequests does not join the promotion that is running; it
      // waits for the line to clear.
      auto mark = co_await locks->begin_promotion("r", PromotionStart::AfterRequests);
      note("fetch");
    });
    tasks.spawn("push", [&]() -> asio::awaitable<void> {
      co_await locks->requests_in_line_ended("r");
      note("push");
    });
    note_when_promotions_of_r_ended(tasks, *locks, note, "request");
    co_await sleep_for(100ms);
    note("promoted");
    pushed = PromotionMark();
    // The request must still be waiting here, because the nested promotion joined before the first
    // one ended. If it were let go too early, "request" would come before "nested".
    co_await sleep_for(50ms);
    note("nested");
    // The last promotion of "r" ends, so the request proceeds. Fetch and push stay blocked, since
    // they wait for `line` and not for the marks.
    nested = PromotionMark();
    co_await sleep_for(100ms);
    // With none under way, a joining promotion waits as well.
    tasks.spawn("re-evaluation", [&]() -> asio::awaitable<void> {
      // The same call as for `nested`, with the other outcome: then `pushed` was there to join,
      // now no promotion of "r" is left, so it waits behind the request.
      auto mark = co_await locks->begin_promotion("r", PromotionStart::BesidePromotions);
      note("re-evaluation");
    });
    co_await sleep_for(100ms);
    note("applied");
    // Lets fetch, push and re-evaluation go together.
    line.reset();
    co_await tasks.join();
    EXPECT_FALSE(locks->request_in_line());
    EXPECT_FALSE(locks->promotion_under_way({"r"}));
    EXPECT_TRUE(locks->promotion_under_way({"other"}));
  }());
  // An ASSERT, because the iterator arithmetic below needs at least four entries.
  ASSERT_EQ(order.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
            (std::vector<std::string>{"promoted", "nested", "request", "applied"}));
  // The last three are released by the same event and resume in no fixed order, so they are sorted
  // before being compared.
  std::vector<std::string> after(order.begin() + 4, order.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{"fetch", "push", "re-evaluation"}));
}

TEST(RepositoryLifecycleLocks, AFileLockHeldElsewhereDelaysTheWriter) {
  Dir dir;
  platform::async::Runtime rt(2);
  auto locks = RepositoryLifecycleLocks::for_git_data_path(dir.path);
  const RepositoryScope scope{std::string(64, 'b'), "repo"};
  // Must be the very path the table will use for this scope, or the two locks would not meet.
  const auto file = dir.path / ".lifecycle-locks" / RepositoryLifecycleLocks::lock_file_name(scope);
  std::filesystem::create_directories(file.parent_path());
  // Another open file description, as another process would have.
  int other = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(other, 0);
  // flock belongs to the open file description, so this lock shuts out the table's own descriptor
  // even within one process.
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
    // Set before the close: the writer may get the lock the moment the descriptor is closed, and
    // it checks this flag first thing.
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
    // The guard is granted all the same. holds_file_lock() is how a caller learns that other
    // processes are not kept out.
    auto guard = co_await locks->write_repository(std::move(scope));
    EXPECT_FALSE(guard.holds_file_lock());
  }());
}

// Lists every entry by name, not just lock files. A missing directory yields an empty list through
// the error_code, and sorting removes the dependence on directory order.
std::vector<std::string> lock_files(const std::filesystem::path& git_data) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(git_data / ".lifecycle-locks", ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RepositoryLifecycleLocks, AnEntryLivesWhileItsLockIsHeldOrAwaited) {
  Dir dir;
  platform::async::Runtime rt(2);
  auto locks = RepositoryLifecycleLocks::for_git_data_path(dir.path);
  const RepositoryScope scope{std::string(64, 'c'), "repo"};
  std::atomic<bool> read = false;
  rt.block_on([&]() -> asio::awaitable<void> {
    platform::async::TaskGroup tasks(co_await asio::this_coro::executor);
    auto guard = co_await locks->write_repository(scope);
    EXPECT_EQ(locks->size(), 1u);
    EXPECT_TRUE(locks->in_use(scope));
    EXPECT_FALSE(locks->in_use({scope.owner_hex, "other"}));
    EXPECT_EQ(lock_files(dir.path).size(), 1u);
    tasks.spawn("reader", [&]() -> asio::awaitable<void> {
      auto held = co_await locks->read_repository(scope);
      read = true;
      // Keeps the read lock a while, so that the size check after the writer's release finds the
      // reader either waiting or holding.
      co_await sleep_for(50ms);
    });
    co_await sleep_for(50ms);
    EXPECT_FALSE(read.load());
    // Released: the reader that waits, then holds, keeps the entry.
    guard = LifecycleWriteGuard();
    EXPECT_EQ(locks->size(), 1u);
    // Entry and file have different lifetimes: the file went with the writer, while the reader
    // keeps the entry in the table without having a file.
    EXPECT_TRUE(lock_files(dir.path).empty());
    co_await tasks.join();
    EXPECT_TRUE(read.load());

    // Many scopes, each read and written once, leave nothing behind.
    for (int i = 0; i < 50; ++i) {
      // The read of r<i> drops its entry at the closing brace, then the write makes r<i> and w<i>,
      // hence 2. Had a pass left its entries behind, the next would count 4.
      RepositoryScope one{scope.owner_hex, "r" + std::to_string(i)};
      { auto r = co_await locks->read_repository(one); }
      std::vector<RepositoryScope> two{one, {scope.owner_hex, "w" + std::to_string(i)}};
      auto written = co_await locks->write_repositories(std::move(two));
      EXPECT_EQ(locks->size(), 2u);
    }
  }());
  // Checked after the coroutine, when the last pass's two write guards are gone as well.
  EXPECT_EQ(locks->size(), 0u);
  EXPECT_TRUE(lock_files(dir.path).empty());
}

TEST(RepositoryLifecycleLocks, AWriterRemovesItsFileAndTwoProcessesStillExcludeEachOther) {
  Dir dir;
  platform::async::Runtime rt(2);
  // Two tables on one directory, as two processes have: only the files
  // stand between them.
  auto first = RepositoryLifecycleLocks::for_git_data_path(dir.path);
  auto second = RepositoryLifecycleLocks::for_git_data_path(dir.path);
  const RepositoryScope scope{std::string(64, 'd'), "repo"};
  rt.block_on([&]() -> asio::awaitable<void> {
    platform::async::TaskGroup tasks(co_await asio::this_coro::executor);
    // `inside` counts the writers holding the lock now, `most` the highest such count. 2 tables
    // with 3 tasks of 4 turns each give 24 turns.
    std::atomic<int> inside = 0, most = 0, turns = 0;
    for (auto* locks : {first.get(), second.get()})
      for (int t = 0; t < 3; ++t)
        tasks.spawn("writer", [&, locks]() -> asio::awaitable<void> {
          for (int i = 0; i < 4; ++i) {
            auto guard = co_await locks->write_repository(scope);
            EXPECT_TRUE(guard.holds_file_lock());
            most = std::max(most.load(), ++inside);
            // Holding the lock across a suspension gives another writer the chance to overlap if
            // it could; it would then raise the count to 2.
            co_await sleep_for(2ms);
            --inside;
            ++turns;
          }
        });
    co_await tasks.join();
    EXPECT_EQ(turns.load(), 24);
    EXPECT_EQ(most.load(), 1);
  }());
  EXPECT_TRUE(lock_files(dir.path).empty());
}

TEST(RepositoryLifecycleLocks, ALockOnAFileItsHolderRemovedIsNotTaken) {
  Dir dir, pauses;
  const RepositoryScope scope{std::string(64, 'e'), "repo"};
  const auto file = dir.path / ".lifecycle-locks" / RepositoryLifecycleLocks::lock_file_name(scope);
  std::filesystem::create_directories(file.parent_path());
  // Another process holds the file.
  int holder = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  ::setenv("VESK_TEST", "1", 1);
  ::setenv("VESK_TEST_PAUSE_DIR", pauses.path.c_str(), 1);
  ::setenv("VESK_TEST_PAUSE_AT", "lifecycle_lock_file_opened", 1);
  // The seams are reloaded after the variables are set, so that the writer stops at the named
  // point, between opening the lock file and locking it.
  test_seams::reload();
  platform::async::Runtime rt(2);
  auto locks = RepositoryLifecycleLocks::for_git_data_path(dir.path);
  std::atomic<bool> taken = false;
  int next = -1;
  rt.block_on([&]() -> asio::awaitable<void> {
    platform::async::TaskGroup tasks(co_await asio::this_coro::executor);
    tasks.spawn("writer", [&]() -> asio::awaitable<void> {
      auto guard = co_await locks->write_repository(scope);
      EXPECT_TRUE(guard.holds_file_lock());
      taken = true;
    });
    // The writer has opened the held file. Its holder removes it and lets
    // go; a third process makes the file anew and holds that one.
    while (!std::filesystem::exists(pauses.path / "lifecycle_lock_file_opened.reached")) co_await sleep_for(5ms);
    // Unlinked while still locked, as a writer does on release. The writer's descriptor now refers
    // to a file that no longer has a name.
    EXPECT_EQ(::unlink(file.c_str()), 0);
    ::close(holder);
    // With the name free, O_CREAT makes a new file, so this lock and the one the writer is about
    // to try are on different files.
    next = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    EXPECT_EQ(::flock(next, LOCK_EX | LOCK_NB), 0);
    std::ofstream(pauses.path / "lifecycle_lock_file_opened.release").put('\n');
    // The old file is free, but it is nobody's lock any more.
    co_await sleep_for(200ms);
    // flock on the old file would succeed now. The writer must notice that the path names another
    // file and wait for that one, which `next` still holds.
    EXPECT_FALSE(taken.load());
    ::close(next);
    co_await tasks.join();
  }());
  ::unsetenv("VESK_TEST");
  ::unsetenv("VESK_TEST_PAUSE_DIR");
  ::unsetenv("VESK_TEST_PAUSE_AT");
  // Puts the seams back, so that later tests in this binary do not pause.
  test_seams::reload();
  EXPECT_TRUE(taken.load());
}

TEST(RepositoryLifecycleLocks, UnusedLockFilesLeftBehindAreRemovedAndHeldOnesStay) {
  Dir dir;
  const auto lock_dir = dir.path / ".lifecycle-locks";
  std::filesystem::create_directories(lock_dir);
  // Two names have the form of a lock file; "notes.txt" does not, nor does the last, whose "g" is
  // no hex digit.
  for (const char* name : {"0123456789abcdef.lock", "fedcba9876543210.lock", "notes.txt", "0123456789abcdeg.lock"})
    std::ofstream(lock_dir / name) << "";
  // Another process holds one.
  int held = ::open((lock_dir / "fedcba9876543210.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  platform::async::Runtime rt(1);
  auto locks = RepositoryLifecycleLocks::for_git_data_path(dir.path);
  const RepositoryScope scope{std::string(64, 'f'), "repo"};
  rt.block_on([&]() -> asio::awaitable<void> {
    auto guard = co_await locks->write_repository(scope);  // this process holds one too
    // Of three well-formed names, fedcba9876543210 is locked through `held` and the scope's own
    // file by `guard`, so just 0123456789abcdef goes.
    EXPECT_EQ(locks->remove_unused_lock_files(), 1u);
    std::vector<std::string> kept{"0123456789abcdeg.lock", "fedcba9876543210.lock", "notes.txt",
                                  RepositoryLifecycleLocks::lock_file_name(scope)};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(lock_files(dir.path), kept);
  }());
  ::close(held);
  // The guard ended with the coroutine and took its file along, and `held` is closed, so the one
  // file left to remove is fedcba9876543210.
  EXPECT_EQ(locks->remove_unused_lock_files(), 1u);
  EXPECT_EQ(lock_files(dir.path), (std::vector<std::string>{"0123456789abcdeg.lock", "notes.txt"}));
  // An in-memory table has no lock directory to sweep.
  EXPECT_EQ(RepositoryLifecycleLocks::in_memory()->remove_unused_lock_files(), 0u);
}

}  // namespace
}  // namespace vesk::nostr::lifecycle
