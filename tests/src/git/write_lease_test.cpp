/*
 * Checks the lease that lets one writer at a time into a family, both waiting without limit and
 * giving up at a deadline. A lease comes with the family created and checked, and destroying it,
 * or unlocking its guard, passes the family on. Each test runs coroutines on a runtime of its own
 * over a temporary root, while family_lock_count shows whether locks outlive their use. Timed
 * sleeps put competing tasks in a known order, and bounded polling loops wait for them to finish
 * before their shared state goes away.
 */
#include "src/git/storage/write_lease.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

#include "git_fixture.hpp"
#include "platform/async/runtime.hpp"

namespace asio = boost::asio;
using namespace vesk::git::storage;
using platform::async::Runtime;
using vesk::testing::git;
using vesk::testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

FamilyKey key(std::string id, ObjectFormat f = ObjectFormat::Sha1) { return *FamilyKey::make(f, std::move(id)); }

// Suspends the coroutine instead of blocking its thread, so other coroutines on the runtime go on
// meanwhile.
asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A SHA-256 family whose directory holds a SHA-1 repository: its family
// check fails.
FamilyKey mismatched_family(const LocalGitStorage& s) {
  auto k = key("mixed", ObjectFormat::Sha256);
  std::filesystem::create_directories(s.family_repo_path(k).parent_path());
  git(s.root(), {"init", "--bare", "--quiet", s.family_repo_path(k).string()});
  return k;
}

// A bounded attempt that must succeed at once.
asio::awaitable<bool> granted_now(const LocalGitStorage& s, const FamilyKey& k) {
  // The result has three outcomes: an error, an empty optional when the family stayed busy, or a
  // lease. Only a lease gives true, and it is released when this coroutine returns, so a probe
  // leaves nothing held. A busy family costs the full 100 ms.
  auto r = co_await s.try_write_lease_until(k, Clock::now() + 100ms);
  co_return r && r->has_value();
}

}  // namespace

TEST(FamilyWriteLease, FirstLeaseCreatesTheFamily) {
  TempDir t;
  LocalGitStorage s(t.path);
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto lease = co_await s.write_lease(key("fresh"));
    // The ASSERT macros expand to a plain return, which a coroutine may not contain. Hence an
    // EXPECT, followed by an explicit co_return where going on would use a missing lease.
    EXPECT_TRUE(lease) << lease.error().display();
    if (!lease) co_return;
    EXPECT_EQ(lease->key, key("fresh"));
    EXPECT_EQ(lease->family_path, s.family_repo_path(key("fresh")));
    EXPECT_EQ(lease->objects_path, lease->family_path / "objects");
    EXPECT_TRUE(std::filesystem::is_directory(lease->objects_path));
    EXPECT_TRUE(lease->guard.owns_lock());
  }());
}

TEST(FamilyWriteLease, FailedFamilyCheckFreesTheFamilyAtOnce) {
  TempDir t;
  LocalGitStorage s(t.path);
  auto k = mismatched_family(s);
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      // Not "busy" the second time: the first failure gave the mutex back.
      auto r = co_await s.try_write_lease_until(k, Clock::now() + 50ms);
      // A busy family would be a successful result holding an empty optional, so an error here
      // shows that the attempt got past the lock and failed in the family check.
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_NE(r.error().message().find("has object format sha1, expected sha256"), std::string::npos);
      }
    }
  }());
}

TEST(FamilyWriteLease, IndependentFamiliesAndRootsDoNotWait) {
  TempDir t1, t2;
  LocalGitStorage a(t1.path), b(t2.path);
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    // The three granted probes each differ from the held lease in one part: format, identifier or
    // root. The last one matches it in all three and has to be turned away.
    auto held = co_await a.write_lease(key("repo"));
    EXPECT_TRUE(held);
    EXPECT_TRUE(co_await granted_now(a, key("repo", ObjectFormat::Sha256)));
    EXPECT_TRUE(co_await granted_now(a, key("other")));
    EXPECT_TRUE(co_await granted_now(b, key("repo")));
    EXPECT_FALSE(co_await granted_now(a, key("repo")));
  }());
}

TEST(FamilyWriteLease, TwoSpellingsOfOneRootShareTheLease) {
  TempDir t;
  std::filesystem::create_directories(t.path / "git");
  std::filesystem::create_symlink(t.path / "git", t.path / "link");
  // Three spellings of one directory. "x" does not exist here, so the dotted path cannot simply be
  // looked up on disk, while the linked one can only be matched by following the link.
  LocalGitStorage plain(t.path / "git"), dotted(t.path / "x" / ".." / "git"), linked(t.path / "link");
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto held = co_await plain.write_lease(key("repo"));
    EXPECT_TRUE(held);
    EXPECT_FALSE(co_await granted_now(dotted, key("repo")));
    EXPECT_FALSE(co_await granted_now(linked, key("repo")));
  }());
}

TEST(FamilyWriteLease, BoundedAttemptGivesUpWithoutDisturbingTheHolder) {
  TempDir t;
  LocalGitStorage s(t.path);
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto held = co_await s.write_lease(key("busy"));
    EXPECT_TRUE(held);
    auto start = Clock::now();
    // The deadline is a point in time, not a duration, so it is counted from the same start that
    // the elapsed time is measured from.
    auto attempt = co_await s.try_write_lease_until(key("busy"), start + 250ms);
    auto waited = Clock::now() - start;
    EXPECT_TRUE(attempt && !attempt->has_value());  // busy, nothing held
    // Allows 10 ms of slack below the 250 ms deadline, and a wide upper bound so that a loaded
    // machine does not fail the test.
    EXPECT_GE(waited, 240ms);
    EXPECT_LT(waited, 2s);
    EXPECT_TRUE(held->guard.owns_lock());
    // Unlocking through the guard frees the family while the lease object itself still exists.
    held->guard.unlock();
    EXPECT_TRUE(co_await granted_now(s, key("busy")));
  }());
}

TEST(FamilyWriteLease, WaitersAreServedInArrivalOrderAndAbandonedOnesLeaveNoTrace) {
  TempDir t;
  LocalGitStorage s(t.path);
  Runtime rt(4);
  // Shared with tasks on the runtime's threads, and owned by them too, so
  // that none of them outlives what it writes to.
  struct Queue {
    std::mutex mu;
    std::vector<int> order;  // guarded by mu
    std::atomic<bool> abandoned{false};
    std::atomic<int> finished{0};  // tasks that ran to their end
  };
  auto q = std::make_shared<Queue>();
  // Parameters, not captures: a coroutine's frame keeps its own copies.
  auto waiter = [](LocalGitStorage storage, std::shared_ptr<Queue> queue, int id) -> asio::awaitable<void> {
    auto lease = co_await storage.write_lease(key("fifo"));
    EXPECT_TRUE(lease);
    {
      // The inner scope ends before the sleep. A std::mutex has to be unlocked by the thread that
      // locked it, and after a co_await the coroutine may resume on another one.
      std::lock_guard lock(queue->mu);
      queue->order.push_back(id);
    }
    co_await sleep_for(5ms);  // hold it a moment so order is observable
    ++queue->finished;
  };
  // An attempt that gives up while queued between waiters 1 and 2.
  auto attempt = [](LocalGitStorage storage, std::shared_ptr<Queue> queue) -> asio::awaitable<void> {
    auto r = co_await storage.try_write_lease_until(key("fifo"), Clock::now() + 60ms);
    // True only for a clean timeout: neither an error nor a granted lease counts as abandoned.
    queue->abandoned = r && !r->has_value();
    ++queue->finished;
  };
  auto served = [&q] {
    std::lock_guard lock(q->mu);
    return q->order;
  };
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await s.write_lease(key("fifo"));
    EXPECT_TRUE(held);
    // The pauses fix the order of arrival: waiter 1 at about 0 ms, the attempt at 30, waiter 2 at
    // 60 and waiter 3 at 90. The attempt's 60 ms run out at about 90, so it is still queued when
    // waiter 2 lines up behind it.
    asio::co_spawn(ex, waiter(s, q, 1), asio::detached);
    co_await sleep_for(30ms);
    asio::co_spawn(ex, attempt(s, q), asio::detached);
    co_await sleep_for(30ms);
    asio::co_spawn(ex, waiter(s, q, 2), asio::detached);
    co_await sleep_for(30ms);
    asio::co_spawn(ex, waiter(s, q, 3), asio::detached);
    co_await sleep_for(100ms);  // the bounded attempt has expired by now
    EXPECT_TRUE(q->abandoned);
    EXPECT_TRUE(served().empty());
    // Assigning an error over the result destroys the lease stored in it, and the queue starts to
    // move.
    held = platform::fail("released");  // drops the lease
    // Waits up to 10 seconds for four tasks, the three waiters and the attempt.
    for (int i = 0; i < 2000 && q->finished < 4; ++i) co_await sleep_for(5ms);
  }());
  EXPECT_EQ(q->finished, 4);
  EXPECT_EQ(served(), (std::vector<int>{1, 2, 3}));
}

TEST(FamilyWriteLease, LeaseCanBeReleasedOnABlockingThread) {
  TempDir t;
  LocalGitStorage s(t.path);
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto lease = co_await s.write_lease(key("moved"));
    EXPECT_TRUE(lease);
    auto moved = std::make_shared<FamilyWriteLease>(std::move(*lease));
    // The lambda takes over the only shared pointer, so the reset destroys the lease on the thread
    // that runs it. It is mutable because reset changes the captured pointer.
    auto release = [moved = std::move(moved)]() mutable {
      EXPECT_TRUE(std::filesystem::exists(moved->family_path));
      moved.reset();  // released here, off the I/O threads
    };
    co_await platform::async::run_blocking(std::move(release));
    // Checked as soon as the blocking call returns: the lock must be gone by then, not at some
    // later turn of the runtime.
    EXPECT_EQ(family_lock_count(), 0u);
    EXPECT_TRUE(co_await granted_now(s, key("moved")));
  }());
}

// A family's lock exists while a lease holds or awaits it: the waiter
// behind a holder shares the holder's lock, a failed family check leaves
// no lock, and once holder and waiter are done nothing is left.
TEST(FamilyWriteLease, AFamilyKeepsItsLockOnlyWhileALeaseHoldsOrAwaitsIt) {
  TempDir t;
  LocalGitStorage s(t.path);
  auto mixed = mismatched_family(s);
  Runtime rt(2);
  std::atomic<bool> waiter_held{false};
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    EXPECT_EQ(family_lock_count(), 0u);
    auto held = co_await s.write_lease(key("kept"));
    EXPECT_TRUE(held);
    EXPECT_EQ(family_lock_count(), 1u);
    // Captures by reference, so the enclosing coroutine has to stay until the waiter is done. The
    // polling loop on waiter_done at the end sees to that.
    auto waiter = [&]() -> asio::awaitable<void> {
      auto lease = co_await s.write_lease(key("kept"));
      waiter_held = lease.has_value();
      co_await sleep_for(30ms);
    };
    std::atomic<bool> waiter_done{false};
    asio::co_spawn(ex, waiter(), [&](std::exception_ptr) { waiter_done = true; });
    // Fails after 100 ms, which also gives the waiter time to queue. Holder, waiter and the
    // abandoned attempt all used one lock, so the count stays at 1.
    EXPECT_FALSE(co_await granted_now(s, key("kept")));
    EXPECT_EQ(family_lock_count(), 1u);

    // This is a different family, so a lock left over from its failed check would raise the count
    // to 2.
    EXPECT_FALSE(co_await s.write_lease(mixed));
    EXPECT_EQ(family_lock_count(), 1u) << "the failed check left its lock behind";

    held = platform::fail("released");  // hands the family to the waiter
    for (int i = 0; i < 400 && !waiter_held; ++i) co_await sleep_for(5ms);
    EXPECT_TRUE(waiter_held);
    // The waiter keeps its lease for 30 ms after setting the flag, which leaves time to see the
    // lock still counted.
    EXPECT_EQ(family_lock_count(), 1u);
    for (int i = 0; i < 400 && !waiter_done; ++i) co_await sleep_for(5ms);
    EXPECT_EQ(family_lock_count(), 0u);
  }());
}

TEST(FamilyWriteLease, AtMostOneHolderUnderContention) {
  TempDir t;
  LocalGitStorage s(t.path);
  Runtime rt(4);
  std::atomic<int> inside{0}, max_inside{0}, granted{0}, busy{0};
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto worker = [&](int i) -> asio::awaitable<void> {
      std::optional<FamilyWriteLease> lease;
      // Every third worker makes a bounded attempt: i = 0, 3, up to 21, which is 8 of the 24. The
      // other 16 wait as long as it takes.
      if (i % 3 == 0) {
        auto r = co_await s.try_write_lease_until(key("contended"), Clock::now() + 5ms);
        EXPECT_TRUE(r);
        if (r && *r) lease = std::move(**r);
        else ++busy;
      } else {
        auto r = co_await s.write_lease(key("contended"));
        EXPECT_TRUE(r);
        if (r) lease = std::move(*r);
      }
      if (!lease) co_return;
      ++granted;
      int now = ++inside;
      int seen = max_inside.load();
      // Raises the recorded maximum without a lock. A failed exchange loads the current value into
      // seen, so the loop ends once the maximum is at least now.
      while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {}
      co_await sleep_for(1ms);
      // Counted down while the lease is still held, since that is released only when the coroutine
      // ends. The other way round, the next holder could be counted beside this one and show a
      // false 2.
      --inside;
    };
    std::atomic<int> finished{0};
    for (int i = 0; i < 24; ++i) {
      // The handler receives an exception thrown by the worker and turns it into a test failure.
      // It counts the worker as finished in either case, so the loop below does not wait for it in
      // vain.
      asio::co_spawn(ex, worker(i), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        ++finished;
      });
    }
    for (int i = 0; i < 1000 && finished < 24; ++i) co_await sleep_for(5ms);
    EXPECT_EQ(finished, 24);
  }());
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_EQ(family_lock_count(), 0u);
  EXPECT_EQ(granted.load() + busy.load(), 24);
  // The 16 unbounded workers must all be granted. How many of the 8 bounded ones succeed depends
  // on timing, so only the sum with busy is exact.
  EXPECT_GE(granted.load(), 16);  // every unbounded waiter got its turn
}
