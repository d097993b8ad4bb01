#pragma once
// The Ingester: the one writer thread of an LMDB store. It takes the first
// waiting request and every request queued behind it as one batch (under
// load it lets the batch grow, running what has come while more arrives:
// see GatherWindow), up to a bound (BatchBound), runs the batch in one write
// transaction, commits, and only then answers each request. A save or delete that fails aborts the
// whole batch, and every request of it is answered BatchTransactionFailed;
// a Success answer therefore means committed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <variant>
#include <vector>

#include "corvex/corvex.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/filter.hpp"
#include "varnel/src/store/lmdb/lmdb.hpp"
#include "varnel/src/store/reply.hpp"

namespace varnel::store {

inline constexpr std::string_view kIngesterLogTarget = "varnel::store::ingester";

struct IngesterItem {
  struct Save {
    platform::nostr::Event event;
    std::optional<ReplySender<corvex::SaveEventStatus>> reply;
  };
  // Saves of several events, one after another as separate saves would run,
  // answered together: one hand-over to the writer and one reply for a run
  // of events. The events are shared with the requester, not copied.
  struct SaveAll {
    std::vector<std::shared_ptr<const platform::nostr::Event>> events;
    std::optional<ReplySender<std::vector<corvex::SaveEventStatus>>> reply;
  };
  struct Delete {
    platform::nostr::Filter filter;
    std::optional<ReplySender<void>> reply;
  };
  struct Wipe {
    std::optional<ReplySender<void>> reply;
  };
  std::variant<Save, Delete, Wipe, SaveAll> op;
  // The events' JSON size, taken when the item is made: what its saves add
  // to a write transaction.
  std::size_t bytes = 0;

  // The saves it stands for: one, or the events of a SaveAll.
  std::size_t operations() const;

  static std::pair<IngesterItem, std::shared_ptr<ReplyState<corvex::SaveEventStatus>>> save_event_with_feedback(
      platform::nostr::Event event);
  static std::pair<IngesterItem, std::shared_ptr<ReplyState<std::vector<corvex::SaveEventStatus>>>>
  save_events_with_feedback(std::vector<std::shared_ptr<const platform::nostr::Event>> events);
  static std::pair<IngesterItem, std::shared_ptr<ReplyState<void>>> delete_with_feedback(
      platform::nostr::Filter filter);
  static std::pair<IngesterItem, std::shared_ptr<ReplyState<void>>> wipe_with_feedback();
};

// Figures of the writer, for benchmarks and tests.
struct IngesterStats {
  std::atomic<std::uint64_t> batches{0};
  std::atomic<std::uint64_t> items{0};
  std::atomic<std::uint64_t> largest_batch{0};
  // Time spent running the items of batches, and committing them.
  std::atomic<std::uint64_t> apply_ns{0};
  std::atomic<std::uint64_t> commit_ns{0};
};

// How long the writer may let a batch grow once its first item is there.
// Under load, producers send again as soon as their answers are out; taking
// only what is queued the moment a commit ends splits them into batches
// that alternate, each paying a commit of its own. While items keep
// arriving the writer takes them in, up to `budget` in all, and runs them
// meanwhile; a slice with no arrival ends the batch.
struct GatherWindow {
  std::chrono::nanoseconds budget{0};  // zero: take what is queued at once
  std::chrono::nanoseconds slice{0};
};

// How much one write transaction takes. LMDB allocates every page a write
// transaction dirties and keeps those pages for later transactions until the
// store closes, so the largest batch ever written sets memory the writer
// holds for good (about 20 KiB per event of a batch of small events, here).
// Unbounded, a batch took everything queued, and the queue grows with the
// clients. The bound is no lower because every commit waits for the disk
// twice: with 512 or 1024 events the relay took 28 % and 13 % fewer events a
// second from 32 clients with 60 in flight each on a loaded disk, whose
// batches average 800-1100 events. An item is never split: a batch takes
// whole items until one of the bounds is reached, and at least one item.
// What is left waits for the next batch.
struct BatchBound {
  std::size_t operations = 2048;
  std::size_t bytes = 8 << 20;
};

// What a batch may still take.
struct BatchRoom {
  std::size_t operations = 0;
  std::size_t bytes = 0;
  explicit BatchRoom(BatchBound b) : operations(b.operations), bytes(b.bytes) {}
  bool full() const { return operations == 0 || bytes == 0; }
  void take(const IngesterItem& item) {
    operations -= std::min(operations, item.operations());
    bytes -= std::min(bytes, item.bytes);
  }
};

// The unbounded queue between producers and the writer thread.
class IngesterQueue {
 public:
  // Gives the item back when the writer has gone.
  std::optional<IngesterItem> send(IngesterItem item);
  // Blocks until items arrive; takes them, within `room`. Empty once closed
  // and drained.
  std::deque<IngesterItem> receive_all(BatchRoom& room);
  // Lets `batch` grow as `window` says, within `room`. Each time items have
  // arrived they are appended and `run(first_new)` is called on them, so the
  // writer works while the batch grows. Ends after a slice with no arrival,
  // when the budget is spent or the room is full, when `run` returns false,
  // or (without a wait) once the queue is closed. Senders do not wake a
  // writer waiting here: it looks when its slice ends.
  template <class Run>
  void grow(std::deque<IngesterItem>& batch, GatherWindow window, BatchRoom& room, Run&& run) {
    if (window.budget.count() <= 0 || window.slice.count() <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + window.budget;
    for (auto now = std::chrono::steady_clock::now(); now < deadline && !room.full();
         now = std::chrono::steady_clock::now()) {
      auto more = receive_more(std::min<std::chrono::steady_clock::time_point>(now + window.slice, deadline), room);
      if (more.empty()) break;
      const std::size_t first_new = batch.size();
      for (auto& item : more) batch.push_back(std::move(item));
      if (!run(first_new)) break;
    }
    end_gathering();
  }
  // No more items will be sent; the writer drains what is queued and ends.
  void close();
  void writer_gone();
  void writer_started();
  // The writer's last step: it touches nothing shared after this.
  void writer_exited();
  // Blocks until the writer has taken its last step, so that nothing of it
  // outlives its owner (at process exit: the log sink). Returns at once on
  // the writer's own thread.
  void wait_writer_exited();

  IngesterStats stats;

 private:
  // What arrived since the writer last looked, within `room`; when nothing
  // has, waits until `until` (or the queue is closed) and takes what came by
  // then.
  std::deque<IngesterItem> receive_more(std::chrono::steady_clock::time_point until, BatchRoom& room);
  void end_gathering();
  // Moves items from the front of the queue into `out` while `room` lasts,
  // and one at least when `out` is empty. Needs mu_.
  void take_within(std::deque<IngesterItem>& out, BatchRoom& room);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<IngesterItem> items_;  // guarded by mu_
  bool closed_ = false;              // guarded by mu_
  bool gathering_ = false;           // guarded by mu_; the writer lets its batch grow
  bool writer_alive_ = true;         // guarded by mu_
  bool writer_exited_ = false;       // guarded by mu_
  std::thread::id writer_id_;        // guarded by mu_
};

class Ingester {
 public:
  // Starts the detached writer thread with its own copy of the engine and
  // returns the queue to send on.
  static StoreResult<std::shared_ptr<IngesterQueue>> run(lmdb::Lmdb db, BatchBound bound = {});

 private:
  static void run_ingester_loop(lmdb::Lmdb db, std::shared_ptr<IngesterQueue> queue, BatchBound bound);
  static void write_until_closed(lmdb::Lmdb db, IngesterQueue& queue, BatchBound bound);
};

}  // namespace varnel::store
