#include "varnel/src/store/ingester.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/base/log.hpp"

namespace varnel::store {

namespace pn = platform::nostr;
namespace log = platform::log;

std::pair<IngesterItem, std::shared_ptr<ReplyState<corvex::SaveEventStatus>>> IngesterItem::save_event_with_feedback(
    pn::Event event) {
  auto st = std::make_shared<ReplyState<corvex::SaveEventStatus>>();
  const std::size_t bytes = event.json_size();
  IngesterItem item{Save{std::move(event), ReplySender<corvex::SaveEventStatus>(st)}, bytes};
  return {std::move(item), st};
}

std::pair<IngesterItem, std::shared_ptr<ReplyState<std::vector<corvex::SaveEventStatus>>>>
IngesterItem::save_events_with_feedback(std::vector<std::shared_ptr<const pn::Event>> events) {
  auto st = std::make_shared<ReplyState<std::vector<corvex::SaveEventStatus>>>();
  std::size_t bytes = 0;
  for (const auto& e : events) bytes += e->json_size();
  IngesterItem item{SaveAll{std::move(events), ReplySender<std::vector<corvex::SaveEventStatus>>(st)}, bytes};
  return {std::move(item), st};
}

std::size_t IngesterItem::operations() const {
  if (const auto* all = std::get_if<SaveAll>(&op)) return all->events.size();
  return 1;
}

std::pair<IngesterItem, std::shared_ptr<ReplyState<void>>> IngesterItem::delete_with_feedback(pn::Filter filter) {
  auto st = std::make_shared<ReplyState<void>>();
  IngesterItem item{Delete{std::move(filter), ReplySender<void>(st)}};
  return {std::move(item), st};
}

std::pair<IngesterItem, std::shared_ptr<ReplyState<void>>> IngesterItem::wipe_with_feedback() {
  auto st = std::make_shared<ReplyState<void>>();
  IngesterItem item{Wipe{ReplySender<void>(st)}};
  return {std::move(item), st};
}

std::optional<IngesterItem> IngesterQueue::send(IngesterItem item) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || !writer_alive_) return std::optional<IngesterItem>(std::move(item));
    items_.push_back(std::move(item));
    // A writer letting its batch grow looks at the queue when its slice
    // ends: no wake-up per item.
    if (gathering_) return std::nullopt;
  }
  cv_.notify_one();
  return std::nullopt;
}

void IngesterQueue::take_within(std::deque<IngesterItem>& out, BatchRoom& room) {
  while (!items_.empty() && (out.empty() || !room.full())) {
    room.take(items_.front());
    out.push_back(std::move(items_.front()));
    items_.pop_front();
  }
}

std::deque<IngesterItem> IngesterQueue::receive_all(BatchRoom& room) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !items_.empty() || closed_; });
  std::deque<IngesterItem> out;
  take_within(out, room);
  return out;
}

std::deque<IngesterItem> IngesterQueue::receive_more(std::chrono::steady_clock::time_point until, BatchRoom& room) {
  std::unique_lock lock(mu_);
  gathering_ = true;
  if (items_.empty()) cv_.wait_until(lock, until, [this] { return closed_; });
  std::deque<IngesterItem> out;
  if (!room.full()) take_within(out, room);
  return out;
}

void IngesterQueue::end_gathering() {
  std::lock_guard lock(mu_);
  gathering_ = false;
}

void IngesterQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void IngesterQueue::writer_gone() {
  std::deque<IngesterItem> left;
  {
    std::lock_guard lock(mu_);
    writer_alive_ = false;
    left.swap(items_);
  }
  // Dropping the items answers their waiters (OneshotRecv).
}

void IngesterQueue::writer_started() {
  std::lock_guard lock(mu_);
  writer_id_ = std::this_thread::get_id();
}

void IngesterQueue::writer_exited() {
  {
    std::lock_guard lock(mu_);
    writer_exited_ = true;
  }
  cv_.notify_all();
}

void IngesterQueue::wait_writer_exited() {
  std::unique_lock lock(mu_);
  if (writer_id_ == std::this_thread::get_id()) return;
  cv_.wait(lock, [this] { return writer_exited_; });
}

StoreResult<std::shared_ptr<IngesterQueue>> Ingester::run(lmdb::Lmdb db, BatchBound bound) {
  auto queue = std::make_shared<IngesterQueue>();
  try {
    std::thread t(&Ingester::run_ingester_loop, std::move(db), queue, bound);
    t.detach();
  } catch (const std::system_error&) {
    return store_fail(StoreError::thread("failed to spawn thread"));
  }
  return queue;
}

namespace {

// The outcome of one item until its batch is over.
struct Outcome {
  std::variant<std::monostate, StoreResult<corvex::SaveEventStatus>, StoreResult<void>,
               StoreResult<std::vector<corvex::SaveEventStatus>>>
      value;
};

void answer(IngesterItem& item, Outcome& out) {
  std::visit(
      [&](auto& op) {
        using Op = std::decay_t<decltype(op)>;
        const char* dropped = nullptr;
        const char* failed = nullptr;
        bool ok = true;
        if constexpr (std::is_same_v<Op, IngesterItem::Save> || std::is_same_v<Op, IngesterItem::SaveAll>) {
          dropped = "Failed to send save result: receiver dropped";
          failed = "Event save failed in batch";
          using Value = std::conditional_t<std::is_same_v<Op, IngesterItem::Save>, corvex::SaveEventStatus,
                                           std::vector<corvex::SaveEventStatus>>;
          auto& v = std::get<StoreResult<Value>>(out.value);
          if (op.reply) {
            ok = op.reply->send(std::move(v));
          } else if (!v) {
            VESK_LOG_ERROR(kIngesterLogTarget, failed, log::field("error", v.error().display()));
          }
        } else {
          if constexpr (std::is_same_v<Op, IngesterItem::Delete>) {
            dropped = "Failed to send delete result: receiver dropped";
            failed = "Delete operation failed in batch";
          } else {
            dropped = "Failed to send wipe result: receiver dropped";
            failed = "Wipe operation failed in batch";
          }
          auto& v = std::get<StoreResult<void>>(out.value);
          if (op.reply) {
            ok = op.reply->send(std::move(v));
          } else if (!v) {
            VESK_LOG_ERROR(kIngesterLogTarget, failed, log::field("error", v.error().display()));
          }
        }
        if (!ok) VESK_LOG_DEBUG(kIngesterLogTarget, dropped);
      },
      item.op);
}

void fail_all(std::deque<IngesterItem>& batch, std::vector<Outcome>& outcomes) {
  outcomes.resize(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (std::holds_alternative<IngesterItem::Save>(batch[i].op))
      outcomes[i].value = StoreResult<corvex::SaveEventStatus>(store_fail(StoreError::batch_transaction_failed()));
    else if (std::holds_alternative<IngesterItem::SaveAll>(batch[i].op))
      outcomes[i].value =
          StoreResult<std::vector<corvex::SaveEventStatus>>(store_fail(StoreError::batch_transaction_failed()));
    else
      outcomes[i].value = StoreResult<void>(store_fail(StoreError::batch_transaction_failed()));
  }
}

std::uint64_t ns_since(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count());
}

// Runs batch[from..] in `txn`, appending their outcomes. False when one
// failed: the transaction is then aborted and the whole batch answered
// BatchTransactionFailed (LMDB cannot commit after a failed operation).
bool apply_items(const lmdb::Lmdb& db, lmdb::Txn& txn, flatbuffers::FlatBufferBuilder& fbb,
                 std::deque<IngesterItem>& batch, std::size_t from, std::vector<Outcome>& outcomes) {
  for (std::size_t i = from; i < batch.size(); ++i) {
    auto& item = batch[i];
    Outcome out;
    const char* abort_msg = nullptr;
    std::string error_text;
    if (auto* save = std::get_if<IngesterItem::Save>(&item.op)) {
      auto r = db.save_event_with_txn(txn.get(), fbb, save->event);
      if (!r) {
        abort_msg = "Failed to save event, aborting batch";
        error_text = r.error().display();
      }
      out.value = std::move(r);
    } else if (auto* all = std::get_if<IngesterItem::SaveAll>(&item.op)) {
      std::vector<corvex::SaveEventStatus> statuses;
      statuses.reserve(all->events.size());
      for (const auto& event : all->events) {
        auto r = db.save_event_with_txn(txn.get(), fbb, *event);
        if (!r) {
          abort_msg = "Failed to save event, aborting batch";
          error_text = r.error().display();
          break;
        }
        statuses.push_back(*r);
      }
      out.value = StoreResult<std::vector<corvex::SaveEventStatus>>(std::move(statuses));
    } else if (auto* del = std::get_if<IngesterItem::Delete>(&item.op)) {
      auto r = db.delete_by_filter(txn.get(), std::move(del->filter));
      if (!r) {
        abort_msg = "Failed to delete event, aborting batch";
        error_text = r.error().display();
      }
      out.value = std::move(r);
    } else {
      auto r = db.wipe(txn.get());
      if (!r) {
        abort_msg = "Failed to wipe, aborting batch";
        error_text = r.error().display();
      }
      out.value = std::move(r);
    }
    if (abort_msg) {
      VESK_LOG_ERROR(kIngesterLogTarget, abort_msg, log::field("error", error_text));
      txn.abort();
      fail_all(batch, outcomes);
      return false;
    }
    outcomes.push_back(std::move(out));
  }
  return true;
}

// Takes the waiting items as a batch, lets it grow while `window` allows
// (running arrivals meanwhile), and commits it. Empty once the queue is
// closed and drained.
std::deque<IngesterItem> write_batch(const lmdb::Lmdb& db, IngesterQueue& queue, flatbuffers::FlatBufferBuilder& fbb,
                                     GatherWindow window, BatchBound bound, std::vector<Outcome>& outcomes) {
  BatchRoom room(bound);
  auto batch = queue.receive_all(room);
  if (batch.empty()) return batch;
  outcomes.clear();
  auto txn = lmdb::Txn::begin(db.raw_env(), false);
  if (!txn) {
    VESK_LOG_ERROR(kIngesterLogTarget, "Failed to create write transaction",
                   log::field("error", txn.error().display()));
    // What arrives meanwhile waits for the next batch.
    fail_all(batch, outcomes);
    return batch;
  }
  std::uint64_t apply_ns = 0;
  auto run = [&](std::size_t from) {
    const auto started = std::chrono::steady_clock::now();
    const bool ok = apply_items(db, *txn, fbb, batch, from, outcomes);
    apply_ns += ns_since(started);
    return ok;
  };
  bool ok = run(0);
  if (ok) queue.grow(batch, window, room, [&](std::size_t from) { return ok = run(from); });
  queue.stats.apply_ns.fetch_add(apply_ns, std::memory_order_relaxed);
  if (!ok) return batch;
  auto committing = std::chrono::steady_clock::now();
  auto c = txn->commit();
  queue.stats.commit_ns.fetch_add(ns_since(committing), std::memory_order_relaxed);
  if (!c) {
    VESK_LOG_ERROR(kIngesterLogTarget, "Failed to commit batch transaction", log::field("error", c.error().display()));
    fail_all(batch, outcomes);
  }
  return batch;
}

// A batch this large means producers are waiting on the writer; a smaller
// one is taken as it is, so a light load pays no wait.
constexpr std::size_t kGatherFromBatch = 64;
// A pause in arrivals this long ends the wait.
constexpr std::chrono::milliseconds kGatherSlice{2};

// The next batch may grow for up to half of what the last one took. The
// writer runs arrivals meanwhile, so the wait costs it little; taking the
// late items apart would cost them a commit of their own.
GatherWindow gather_window_after(std::size_t batch, std::chrono::nanoseconds took) {
  if (batch < kGatherFromBatch) return {};
  return GatherWindow{took / 2, kGatherSlice};
}

}  // namespace

void Ingester::run_ingester_loop(lmdb::Lmdb db_handle, std::shared_ptr<IngesterQueue> queue, BatchBound bound) {
  queue->writer_started();
  write_until_closed(std::move(db_handle), *queue, bound);
  queue->writer_exited();
}

void Ingester::write_until_closed(lmdb::Lmdb db, IngesterQueue& q, BatchBound bound) {
  IngesterQueue* queue = &q;
  VESK_LOG_DEBUG(kIngesterLogTarget, "Ingester thread started");
  flatbuffers::FlatBufferBuilder fbb(70000);
  std::vector<Outcome> outcomes;
  GatherWindow window;
  while (true) {
    const std::uint64_t apply0 = queue->stats.apply_ns.load(std::memory_order_relaxed);
    const std::uint64_t commit0 = queue->stats.commit_ns.load(std::memory_order_relaxed);
    auto batch = write_batch(db, *queue, fbb, window, bound, outcomes);
    if (batch.empty()) {
      VESK_LOG_DEBUG(kIngesterLogTarget, "Ingester channel disconnected, exiting.");
      break;
    }
    const std::uint64_t apply_ns = queue->stats.apply_ns.load(std::memory_order_relaxed) - apply0;
    const std::uint64_t commit_ns = queue->stats.commit_ns.load(std::memory_order_relaxed) - commit0;
    // A save of several events counts as that many operations.
    std::size_t operations = 0;
    for (const auto& item : batch) operations += item.operations();
    VESK_LOG_DEBUG(kIngesterLogTarget, fmt::format("Processed batch of {} operations", operations),
                   log::field("apply_us", apply_ns / 1000), log::field("commit_us", commit_ns / 1000));
    window = gather_window_after(operations, std::chrono::nanoseconds(apply_ns + commit_ns));
    queue->stats.batches.fetch_add(1, std::memory_order_relaxed);
    queue->stats.items.fetch_add(operations, std::memory_order_relaxed);
    std::uint64_t prev = queue->stats.largest_batch.load(std::memory_order_relaxed);
    while (prev < operations &&
           !queue->stats.largest_batch.compare_exchange_weak(prev, operations, std::memory_order_relaxed)) {
    }
    for (std::size_t i = 0; i < batch.size(); ++i) answer(batch[i], outcomes[i]);
    outcomes.clear();
  }
  queue->writer_gone();
  VESK_LOG_DEBUG(kIngesterLogTarget, "Ingester thread exited");
}

}  // namespace varnel::store
