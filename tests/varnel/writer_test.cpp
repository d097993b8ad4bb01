// The writer thread: batches, all-or-nothing failure, answers after commit.
// The test holds LMDB's write lock to make requests queue up behind a
// request the writer has already taken, so batches form deterministically.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "store_support/events.hpp"
#include "store_support/runner.hpp"
#include "varnel/src/store/ingester.hpp"

namespace {

using namespace store_test;
using namespace varnel::store;
using corvex::RejectedReason;
namespace pn = platform::nostr;

class WriterTest : public ::testing::Test {
 protected:
  virtual std::size_t map_size() const { return std::size_t{1} << 28; }
  void SetUp() override {
    lmdb::VarnelBuilder b(dir_.path() / "db");
    b.map_size = map_size();
    std::filesystem::create_directories(b.path);
    auto db = lmdb::Lmdb::from_builder(b);
    ASSERT_TRUE(db);
    db_.emplace(*db);
    auto q = Ingester::run(*db);
    ASSERT_TRUE(q);
    queue_ = *q;
  }
  // The writer may still be answering (posting to runner_'s context, which
  // dies with the fixture) until it has exited.
  void TearDown() override {
    queue_->close();
    queue_->wait_writer_exited();
  }

  // Takes LMDB's write lock, hands the writer one request so it blocks on
  // that lock, and returns the held transaction.
  lmdb::Txn stall_writer() {
    auto txn = lmdb::Txn::begin(db_->raw_env(), false);
    EXPECT_TRUE(txn);
    auto [item, reply] = IngesterItem::save_event_with_feedback(make_event(0xEE, 1, 1, 1));
    queue_->send(std::move(item));
    stalled_ = reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return std::move(*txn);
  }

  std::shared_ptr<ReplyState<corvex::SaveEventStatus>> save(const pn::Event& e) {
    auto [item, reply] = IngesterItem::save_event_with_feedback(e);
    EXPECT_FALSE(queue_->send(std::move(item)));
    return reply;
  }

  StoreResult<corvex::SaveEventStatus> wait(const std::shared_ptr<ReplyState<corvex::SaveEventStatus>>& r) {
    return runner_.run(r->wait());
  }

  bool stored(const pn::EventId& id) {
    auto txn = lmdb::Txn::begin(db_->raw_env(), true);
    auto ev = db_->get_event(txn->get(), id.data());
    return ev && ev->has_value();
  }

  TempDir dir_;
  std::optional<lmdb::Lmdb> db_;
  std::shared_ptr<IngesterQueue> queue_;
  std::shared_ptr<ReplyState<corvex::SaveEventStatus>> stalled_;
  Runner runner_{2};
};

TEST_F(WriterTest, RequestsQueuedBehindABatchShareTheNextOne) {
  auto held = stall_writer();
  auto first = save(make_event(1, 1, 10, 1));
  auto again = save(make_event(1, 1, 10, 1));
  auto other = save(make_event(2, 1, 11, 1));
  ASSERT_TRUE(held.commit());
  auto a = wait(first), b = wait(again), c = wait(other);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a->is_success());
  EXPECT_EQ(b->rejected_reason(), RejectedReason::Duplicate);
  EXPECT_TRUE(c->is_success());
  EXPECT_EQ(queue_->stats.batches.load(), 2u);
  EXPECT_EQ(queue_->stats.largest_batch.load(), 3u);
}

TEST_F(WriterTest, AFailedSaveAbortsTheWholeBatch) {
  // A damaged record under B's id makes B's duplicate check fail.
  auto b_event = make_event(2, 1, 11, 1);
  {
    auto txn = lmdb::Txn::begin(db_->raw_env(), false);
    ASSERT_TRUE(lmdb::put(txn->get(), db_->events,
                          std::string_view(reinterpret_cast<const char*>(b_event.id.data()), 32), "damaged"));
    ASSERT_TRUE(txn->commit());
  }
  auto held = stall_writer();
  auto a = save(make_event(1, 1, 10, 1));
  auto b = save(b_event);
  auto c = save(make_event(3, 1, 12, 1));
  ASSERT_TRUE(held.commit());
  for (auto* r : {&a, &b, &c}) {
    auto got = wait(*r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().variant(), StoreError::Variant::BatchTransactionFailed);
    EXPECT_EQ(got.error().into_error().display(), "Batched transaction failed");
  }
  EXPECT_FALSE(stored(store_test::id_of(1)));
  EXPECT_FALSE(stored(store_test::id_of(3)));
}

// A burst queued behind a busy writer goes in batches of at most the bound,
// every save of it answered and stored: the largest transaction, and with
// it the pages LMDB keeps for later ones, no longer follows the burst.
TEST_F(WriterTest, ABurstQueuedBehindTheWriterIsWrittenInBoundedBatches) {
  const std::size_t bound = BatchBound{}.operations;
  const std::size_t burst = 3 * bound + 17;
  auto held = stall_writer();
  std::vector<std::shared_ptr<ReplyState<corvex::SaveEventStatus>>> replies;
  std::vector<pn::EventId> sent;
  for (std::size_t i = 0; i < burst; ++i) {
    auto e = make_event(1, 7, 1000 + i, 1);
    e.id.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    e.id.bytes[2] = static_cast<std::uint8_t>(i);
    sent.push_back(e.id);
    replies.push_back(save(e));
  }
  ASSERT_TRUE(held.commit());
  for (auto& r : replies) {
    auto got = wait(r);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->is_success());
  }
  for (const auto& id : sent) EXPECT_TRUE(stored(id));
  EXPECT_LE(queue_->stats.largest_batch.load(), bound);
  EXPECT_GE(queue_->stats.batches.load(), 1 + (burst + bound - 1) / bound);
  EXPECT_EQ(queue_->stats.items.load(), burst + 1);
}

TEST_F(WriterTest, AWipeThenASaveInOneBatchLeavesThatEvent) {
  ASSERT_TRUE(wait(save(make_event(1, 1, 10, 1))));
  auto held = stall_writer();
  auto [wipe_item, wipe_reply] = IngesterItem::wipe_with_feedback();
  queue_->send(std::move(wipe_item));
  auto s = save(make_event(2, 1, 20, 1));
  ASSERT_TRUE(held.commit());
  EXPECT_TRUE(runner_.run(wipe_reply->wait()));
  EXPECT_TRUE(wait(s));
  EXPECT_FALSE(stored(store_test::id_of(1)));
  EXPECT_TRUE(stored(store_test::id_of(2)));
}

TEST_F(WriterTest, ClosingDrainsWhatIsQueuedThenRefusesNewRequests) {
  auto held = stall_writer();
  auto queued = save(make_event(1, 1, 10, 1));
  queue_->close();
  ASSERT_TRUE(held.commit());
  auto got = wait(queued);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_success());
  auto [item, reply] = IngesterItem::save_event_with_feedback(make_event(2, 1, 11, 1));
  EXPECT_TRUE(queue_->send(std::move(item)).has_value());
}

class SmallMapWriterTest : public WriterTest {
 protected:
  std::size_t map_size() const override { return std::size_t{1} << 20; }
};

// A full map fails the batch: every requester hears so, nothing of it stays,
// and the store goes on serving.
TEST_F(SmallMapWriterTest, AFullMapFailsTheWholeBatch) {
  auto held = stall_writer();
  std::vector<std::shared_ptr<ReplyState<corvex::SaveEventStatus>>> replies;
  for (int i = 1; i <= 20; ++i)
    replies.push_back(save(make_event(static_cast<std::uint8_t>(i), 1, 10 + i, 1, {}, std::string(100000, 'x'))));
  ASSERT_TRUE(held.commit());
  for (auto& r : replies) {
    auto got = wait(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().variant(), StoreError::Variant::BatchTransactionFailed);
  }
  for (int i = 1; i <= 20; ++i) EXPECT_FALSE(stored(store_test::id_of(static_cast<std::uint8_t>(i))));
  auto small = wait(save(make_event(0x30, 1, 5, 1)));
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->is_success());
}

// The answer resumes the waiter on its own executor (the writer thread is
// no thread of that context), not on the writer thread.
TEST_F(WriterTest, AnswersRunOnTheWaitersExecutor) {
  auto reply = save(make_event(1, 1, 10, 1));
  auto resumed_in_ctx = runner_.run([&]() -> boost::asio::awaitable<bool> {
    auto r = co_await reply->wait();
    EXPECT_TRUE(r);
    co_return runner_.context().get_executor().running_in_this_thread();
  }());
  EXPECT_TRUE(resumed_in_ctx);
}

// The queue alone, without a writer: how long a batch grows, and which
// items the writer is handed to run meanwhile. Items are plain wipes;
// nothing runs them.
class GatherTest : public ::testing::Test {
 protected:
  void send_one() { EXPECT_FALSE(queue_.send(IngesterItem{IngesterItem::Wipe{}})); }
  std::deque<IngesterItem> receive_all() {
    room_ = BatchRoom(kUnbounded);
    return queue_.receive_all(room_);
  }
  template <class Run>
  void grow(std::deque<IngesterItem>& batch, GatherWindow window, Run&& run) {
    queue_.grow(batch, window, room_, std::forward<Run>(run));
  }
  static constexpr BatchBound kUnbounded{SIZE_MAX, SIZE_MAX};
  BatchRoom room_{kUnbounded};
  // Sends an item every millisecond until `stop` or `limit` items.
  std::thread trickle(std::atomic<bool>& stop, std::size_t limit) {
    return std::thread([this, &stop, limit] {
      for (std::size_t i = 0; i < limit && !stop; ++i) {
        send_one();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  static double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
  IngesterQueue queue_;
};

TEST_F(GatherTest, ItemsThatKeepArrivingJoinTheBatchUntilThePauseOrTheBudget) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    GatherWindow window;
    std::size_t trickled;  // items sent while the batch is taken (after a first one)
    std::size_t expect;    // 0: some, but not all, of them
    bool run_fails = false;
  };
  const Case cases[] = {
      // Without a window only what is queued is taken.
      {"no window", GatherWindow{}, 20, 1},
      // Gaps far shorter than a slice: the batch waits for all of them,
      // then ends at the first slice without an arrival.
      {"arrivals within slices", GatherWindow{seconds(60), milliseconds(500)}, 20, 21},
      // The budget ends the wait while items still come.
      {"budget spent", GatherWindow{milliseconds(50), milliseconds(500)}, 100000, 0},
      // A batch whose items failed takes no more.
      {"run fails", GatherWindow{seconds(60), milliseconds(500)}, 1000, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send_one();
    std::atomic<bool> stop{false};
    std::deque<IngesterItem> batch;
    // Every item after the first is handed to `run` once, in order.
    std::size_t ran_to = 1, runs = 0;
    auto run = [&](std::size_t from) {
      EXPECT_EQ(from, ran_to);
      EXPECT_GT(batch.size(), from);
      ran_to = batch.size();
      ++runs;
      return !c.run_fails;
    };
    auto started = std::chrono::steady_clock::now();
    if (c.window.budget.count() == 0) {
      // The batch is taken before anything else is sent.
      batch = receive_all();
      grow(batch, c.window, run);
      auto producer = trickle(stop, c.trickled);
      producer.join();
    } else {
      // The first one is alone in the queue when the batch is taken.
      batch = receive_all();
      auto producer = trickle(stop, c.trickled);
      grow(batch, c.window, run);
      stop = true;
      producer.join();
    }
    const double took = seconds_since(started);
    EXPECT_EQ(ran_to, batch.size());
    if (c.run_fails) {
      EXPECT_EQ(runs, 1u);
      EXPECT_LT(batch.size(), 1001u);
    } else if (c.expect) {
      EXPECT_EQ(batch.size(), c.expect);
    } else {
      EXPECT_GT(batch.size(), 1u);
      EXPECT_LT(took, 30.0);
    }
    send_one();
    receive_all();  // what is left (at least that one), for the next case
  }
}

// A batch takes whole items, first what is queued, then what arrives while
// it grows, until either bound is reached; one item larger than the bound is
// taken alone; the rest stays queued, in order, for the next batch.
TEST_F(GatherTest, ABatchTakesWholeItemsUntilABoundIsReached) {
  auto events = [](std::size_t n, std::size_t content) {
    std::vector<std::shared_ptr<const pn::Event>> out;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(std::make_shared<pn::Event>(store_test::make_event(1, 1, i, 1, {}, std::string(content, 'x'))));
    return out;
  };
  auto saves = [&](std::size_t n, std::size_t content) {
    return IngesterItem::save_events_with_feedback(events(n, content)).first;
  };
  const std::size_t one = saves(1, 0).bytes;
  struct Case {
    const char* name;
    BatchBound bound;
    std::vector<std::size_t> queued;  // events of each item queued at first (empty content)
    std::vector<std::size_t> arriving;  // items sent after the first take
    std::size_t first_take, whole;      // items taken at first, and in all
  };
  const Case cases[] = {
      {"by events", BatchBound{10, SIZE_MAX}, {4, 4, 4, 4}, {}, 3, 3},
      {"by bytes", BatchBound{SIZE_MAX, 2 * one + 1}, {1, 1, 1, 1}, {}, 3, 3},
      {"one item over the bound", BatchBound{2, SIZE_MAX}, {5, 1}, {}, 1, 1},
      {"arrivals fill what is left", BatchBound{6, SIZE_MAX}, {2}, {2, 2, 2, 2}, 1, 3},
      {"room to spare", BatchBound{100, SIZE_MAX}, {1, 2}, {3}, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t sent = 0;
    for (auto n : c.queued) {
      EXPECT_FALSE(queue_.send(saves(n, 0)));
      ++sent;
    }
    BatchRoom room(c.bound);
    auto batch = queue_.receive_all(room);
    EXPECT_EQ(batch.size(), c.first_take);
    // Queued after the first take, before the batch grows.
    for (auto n : c.arriving) EXPECT_FALSE(queue_.send(saves(n, 0)));
    sent += c.arriving.size();
    queue_.grow(batch, GatherWindow{std::chrono::seconds(60), std::chrono::milliseconds(50)}, room,
                [](std::size_t) { return true; });
    EXPECT_EQ(batch.size(), c.whole);
    // What is left comes next, in order, all of it within an unbounded room.
    ASSERT_LE(batch.size(), sent);
    if (batch.size() == sent) continue;
    auto rest = receive_all();
    EXPECT_EQ(batch.size() + rest.size(), sent);
    if (batch.size() < c.queued.size()) EXPECT_EQ(rest.front().operations(), c.queued[batch.size()]);
  }
}

TEST_F(GatherTest, ClosingEndsTheWaitAtOnce) {
  send_one();
  std::deque<IngesterItem> batch;
  auto started = std::chrono::steady_clock::now();
  std::thread writer([&] {
    batch = receive_all();
    grow(batch, GatherWindow{std::chrono::seconds(120), std::chrono::seconds(60)}, [](std::size_t) { return true; });
  });
  // Arrivals keep the writer waiting until the queue is closed.
  std::atomic<bool> stop{false};
  auto producer = trickle(stop, 200);
  producer.join();
  queue_.close();
  writer.join();
  EXPECT_GE(batch.size(), 1u);
  EXPECT_LT(seconds_since(started), 50.0);
}

}  // namespace
