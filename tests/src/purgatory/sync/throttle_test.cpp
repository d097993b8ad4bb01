// The per-domain limits, the queues behind busy domains and the
// per-repository locks of the background fetch.
#include "src/purgatory/sync/throttle.hpp"

#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "tests/src/purgatory/sync/fake_sync_context.hpp"
#include "tests/src/purgatory/sync/sync_test_support.hpp"
#include "tests/support/log_capture.hpp"

namespace vesk::purgatory::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CgroupTree;
using testing::FakeSyncContext;
using testing::ManagerFixture;
using testing::ManualClock;
using Clock = std::chrono::steady_clock;

const Clock::time_point t0 = Clock::time_point{} + 1000h;

TEST(DomainThrottleLimits, InFlightAndWindow) {
  struct Case {
    const char* name;
    std::uint32_t max_in_flight, max_per_window;
    std::vector<int> start_ms;  // offsets of successful starts
    int releases;               // after the starts
    int probe_ms;               // when the next start is tried
    bool want_start;
    std::optional<Clock::duration> want_retry;  // asked when the start fails
  };
  std::vector<int> sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back(i * 500);
  const Case cases[] = {
      {"sixth in flight", 5, 60, {0, 0, 0, 0, 0}, 0, 0, false, std::nullopt},
      {"after a release", 5, 60, {0, 0, 0, 0, 0}, 1, 0, true, {}},
      {"sixty-first in the minute", 100, 60, sixty, 60, 40'000, false, 20s},
      {"oldest exactly 60 s old", 100, 60, sixty, 60, 60'000, true, {}},
      {"just under 60 s", 100, 60, sixty, 60, 59'999, false, 1ms},
      {"window of zero", 5, 0, {}, 0, 0, false, std::nullopt},
      {"in flight of zero", 0, 60, {}, 0, 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    DomainThrottle t("d", c.max_in_flight, c.max_per_window);
    for (int ms : c.start_ms) ASSERT_TRUE(t.try_start_request(t0 + std::chrono::milliseconds(ms))) << c.name;
    for (int i = 0; i < c.releases; ++i) t.release();
    const auto probe = t0 + std::chrono::milliseconds(c.probe_ms);
    const bool started = t.try_start_request(probe);
    EXPECT_EQ(started, c.want_start) << c.name;
    if (!started) {
      EXPECT_EQ(t.retry_after(probe), c.want_retry) << c.name;
    }
  }
}

TEST(DomainThrottleLimits, ReleaseAtZeroStaysAtZeroAndRetryIsZeroWithRoom) {
  DomainThrottle t("d", 2, 60);
  t.release();
  EXPECT_EQ(t.in_flight(), 0u);
  ASSERT_TRUE(t.try_start_request(t0));
  EXPECT_EQ(t.in_flight(), 1u);
  EXPECT_EQ(t.retry_after(t0), Clock::duration::zero());
  t.release();
  t.release();
  EXPECT_EQ(t.in_flight(), 0u);
  // A start that left the window is gone from the count, without pruning.
  EXPECT_EQ(t.window_count(t0 + 59s), 1u);
  EXPECT_EQ(t.window_count(t0 + 60s), 0u);
}

// The names of the queue in order, with in-progress ones marked "*".
std::string queue_text(const DomainThrottle& t) {
  std::string out;
  for (const auto& [id, st] : t.queue()) out += id + (st.in_progress ? "*" : "") + " ";
  return out;
}

TEST(DomainThrottleQueue, RoundRobinAndMerging) {
  DomainThrottle t("d", 5, 60);
  t.enqueue("A", {"u1"});
  t.enqueue("B", {});
  t.enqueue("C", {});
  t.enqueue("A", {"u2"});
  EXPECT_EQ(queue_text(t), "A B C ");
  EXPECT_EQ(t.get_tried_urls("A"), (std::set<std::string>{"u1", "u2"}));
  EXPECT_EQ(t.get_tried_urls("Z"), std::set<std::string>{});

  EXPECT_EQ(t.take_next(), "A");
  EXPECT_EQ(t.next_index(), 1u);
  t.set_idle("A");
  EXPECT_EQ(t.take_next(), "B");
  EXPECT_EQ(t.take_next(), "C");  // B in progress
  EXPECT_EQ(t.next_index(), 0u);
  EXPECT_EQ(t.take_next(), "A");
  EXPECT_EQ(t.take_next(), std::nullopt);  // all in progress
  // Re-enqueuing an identifier in progress keeps its flag and place.
  t.enqueue("B", {"u3"});
  EXPECT_EQ(queue_text(t), "A* B* C* ");
  t.mark_url_tried("B", "u4");
  t.mark_url_tried("Z", "u4");  // not queued: nothing
  EXPECT_EQ(t.get_tried_urls("B"), (std::set<std::string>{"u3", "u4"}));
  EXPECT_EQ(t.queue().size(), 3u);
}

TEST(DomainThrottleQueue, RemoveIdentifierKeepsTheRoundRobinPosition) {
  struct Case {
    std::size_t size, next_index;
    std::string remove;
    std::size_t want_next;
    std::string want_queue;
  };
  const Case cases[] = {
      {3, 2, "I0", 1, "I1 I2 "},  // before the position: it moves back
      {3, 1, "I2", 1, "I0 I1 "},  // after it: unchanged
      {3, 2, "I2", 0, "I0 I1 "},  // at it, the last: wraps
      {3, 1, "I1", 1, "I0 I2 "},  // at it: the next one takes the place
      {3, 0, "I0", 0, "I1 I2 "},
      {1, 0, "I0", 0, ""},        // emptied
      {3, 2, "nope", 2, "I0 I1 I2 "},
  };
  for (const auto& c : cases) {
    DomainThrottle t("d", 5, 60);
    for (std::size_t i = 0; i < c.size; ++i) t.enqueue("I" + std::to_string(i), {});
    for (std::size_t i = 0; i < c.next_index; ++i) t.set_idle(*t.take_next());
    ASSERT_EQ(t.next_index(), c.next_index);
    t.remove_identifier(c.remove);
    EXPECT_EQ(t.next_index(), c.want_next) << c.remove << " from " << c.size << " at " << c.next_index;
    EXPECT_EQ(queue_text(t), c.want_queue);
  }
}

TEST(ThrottleManager, IsThrottledAndReleasesNeverCreateAThrottle) {
  ManagerFixture f;
  auto m = f.manager(1, 60);
  EXPECT_FALSE(m->is_throttled("a.example"));
  m->release_domain_request("a.example");
  EXPECT_EQ(m->throttle_count(), 0u);
  f.rt.block_on([&]() -> asio::awaitable<void> {
    auto p = co_await m->acquire_fetch_pass("a.example");
    EXPECT_TRUE(m->is_throttled("a.example"));
    EXPECT_FALSE(m->is_throttled("b.example"));
    EXPECT_EQ(m->pressure_gate()->active(), 1u);
    // A moved-from permit gives back nothing.
    FetchPassPermit moved = std::move(p);
    p.release();
    EXPECT_TRUE(m->is_throttled("a.example"));
    moved.release();
    EXPECT_FALSE(m->is_throttled("a.example"));
    EXPECT_EQ(m->pressure_gate()->active(), 0u);
    moved.release();
    EXPECT_EQ(m->with_throttle("a.example", [](DomainThrottle& t) { return t.in_flight(); }), 0u);
  }());
  EXPECT_EQ(m->throttle_count(), 1u);
  // The gate's start line comes with the manager.
  EXPECT_EQ(f.logs.matching("INFO Configured resource-aware background Git admission").size(), 1u);
}

TEST(ThrottleManager, WaiterAtTheInFlightLimitHoldsNoPressureUnitAndResumesOnRelease) {
  ManagerFixture f;
  auto m = f.manager(1, 60);
  f.rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await m->acquire_fetch_pass("a.example");
    auto second = testing::spawn(ex, m->acquire_fetch_pass("a.example"));
    co_await platform::async::sleep_for(30ms);
    EXPECT_FALSE(second.done->load());
    EXPECT_EQ(m->pressure_gate()->active(), 1u);  // only the first one's
    // Another domain is not held up.
    auto other = co_await m->acquire_fetch_pass("b.example");
    other.release();
    first.release();
    EXPECT_TRUE(co_await testing::eventually([&] { return second.done->load(); }));
    EXPECT_EQ(m->pressure_gate()->active(), 1u);
  }());
}

TEST(ThrottleManager, WaiterOnAFullWindowResumesWhenTheOldestStartLeavesIt) {
  ManagerFixture f;
  auto m = f.manager(5, 2);
  f.rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    (co_await m->acquire_fetch_pass("a.example")).release();
    f.clock->advance(10s);
    (co_await m->acquire_fetch_pass("a.example")).release();
    auto third = testing::spawn(ex, m->acquire_fetch_pass("a.example"));
    f.clock->advance(49s);
    // The waiter re-checks on the advance; once it has settled it holds no
    // gate unit and has not started.
    co_await platform::async::sleep_for(30ms);
    EXPECT_TRUE(co_await testing::eventually([&] { return m->pressure_gate()->active() == 0u; }));
    EXPECT_FALSE(third.done->load());
    f.clock->advance(1s);  // the first start is now exactly 60 s old
    EXPECT_TRUE(co_await testing::eventually([&] { return third.done->load(); }));
  }());
}

// Many passes on a domain of one slot, from several threads: a release that
// falls between a waiter's check and its wait must still wake it, or this
// never ends.
TEST(ThrottleManager, NoWakeUpIsLostUnderContention) {
  ManagerFixture f;
  auto m = f.manager(1, 1'000'000, steady_sync_clock());
  f.rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<testing::Spawned<int>> tasks;
    for (int i = 0; i < 8; ++i)
      tasks.push_back(testing::spawn(ex, [](std::shared_ptr<ThrottleManager> m) -> asio::awaitable<int> {
        for (int k = 0; k < 40; ++k) {
          auto p = co_await m->acquire_fetch_pass("a.example");
          p.release();
        }
        co_return 1;
      }(m)));
    EXPECT_TRUE(co_await testing::eventually(
        [&] { return std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t.done->load(); }); }, 20'000ms));
    EXPECT_FALSE(m->is_throttled("a.example"));
  }());
}

TEST(ThrottleManager, QueuedIdentifiersRunOnReleaseAndLeaveWhenEveryUrlIsTried) {
  ManagerFixture f;
  auto m = f.manager(1, 60);
  auto ctx = std::make_shared<FakeSyncContext>(f.tree.root.path);
  ctx->add_repo("x", {"https://d.example/x1.git"});
  ctx->add_repo("y", {"https://d.example/y1.git", "https://e.example/y2.git"});
  m->set_context(ctx);
  f.rt.block_on([&]() -> asio::awaitable<void> {
    auto busy = co_await m->acquire_fetch_pass("d.example");
    // x has tried its one URL on the domain; y has not.
    m->enqueue_identifier("d.example", "x", {"https://d.example/x1.git"});
    m->enqueue_identifier("d.example", "y", {});
    co_await platform::async::sleep_for(20ms);
    EXPECT_TRUE(ctx->fetched_urls().empty());
    busy.release();
    // x leaves at once and y is started right after it, whatever the
    // capacity; y's pass fetches its URL on this domain and y stays queued.
    auto queue_is = [&](std::string want) {
      return m->with_throttle("d.example", [&](DomainThrottle& t) { return queue_text(t) == want; });
    };
    EXPECT_TRUE(co_await testing::eventually([&] { return queue_is("y "); }));
    EXPECT_EQ(ctx->fetched_urls(), std::vector<std::string>{"https://d.example/y1.git"});
    EXPECT_EQ(m->with_throttle("d.example", [](DomainThrottle& t) { return t.get_tried_urls("y"); }),
              std::set<std::string>{"https://d.example/y1.git"});
    // The next release of the domain serves y again: nothing untried is left
    // on this domain, so it leaves the queue.
    (co_await m->acquire_fetch_pass("d.example")).release();
    EXPECT_TRUE(co_await testing::eventually([&] { return queue_is(""); }));
  }());
  EXPECT_EQ(ctx->fetched_urls(), std::vector<std::string>{"https://d.example/y1.git"});
  EXPECT_EQ(f.logs.count("No more URLs for identifier on this domain - removing from queue"), 2u);
  EXPECT_EQ(f.logs.count("Processing queued identifier - fetching from URL"), 1u);
}

TEST(ThrottleManager, WithoutAContextAQueuedIdentifierStaysQueuedAndIdle) {
  ManagerFixture f;
  auto m = f.manager(1, 60);
  f.rt.block_on([&]() -> asio::awaitable<void> {
    m->enqueue_identifier("d.example", "x", {});
    EXPECT_TRUE(co_await testing::eventually(
        [&] { return f.logs.has_message("No sync context set - cannot process queued identifier"); }));
    EXPECT_TRUE(co_await testing::eventually([&] {
      return m->with_throttle("d.example", [](DomainThrottle& t) {
        return t.queue().size() == 1 && !t.queue()[0].second.in_progress;
      });
    }));
  }());
  // Installed once: a second value is ignored.
  auto first = std::make_shared<FakeSyncContext>(f.tree.root.path);
  m->set_context(first);
  m->set_context(std::make_shared<FakeSyncContext>(f.tree.root.path));
  EXPECT_EQ(m->context(), first);
}

TEST(ThrottleManager, RepositoryLocksSerialiseOnePathOnly) {
  ManagerFixture f;
  auto m = f.manager(1, 60);
  f.rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = co_await m->coordinate_repository("/r/a.git");
    auto b = co_await m->coordinate_repository("/r/b.git");  // another path: no wait
    auto again = testing::spawn(ex, m->coordinate_repository("/r/a.git"));
    co_await platform::async::sleep_for(30ms);
    EXPECT_FALSE(again.done->load());
    a = RepositoryGuard(std::move(a));
    { auto drop = std::move(a); }
    EXPECT_TRUE(co_await testing::eventually([&] { return again.done->load(); }));
  }());
}

TEST(ThrottleManager, DeadRepositoryLockEntriesArePrunedFrom4096On) {
  ManagerFixture f;
  auto m = f.manager(1, 60);
  f.rt.block_on([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 4095; ++i) {
      std::filesystem::path p = "/r/" + std::to_string(i);
      auto g = co_await m->coordinate_repository(p);
    }
    auto held = co_await m->coordinate_repository("/r/held");
    EXPECT_EQ(m->repository_lock_entries(), 4096u);
    auto next = co_await m->coordinate_repository("/r/next");
    // Every dead entry went; the held one and the new one remain.
    EXPECT_EQ(m->repository_lock_entries(), 2u);
  }());
}

}  // namespace
}  // namespace vesk::purgatory::sync
