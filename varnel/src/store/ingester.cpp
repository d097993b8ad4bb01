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
  IngesterItem item{Save{std::move(event), ReplySender<corvex::SaveEventStatus>(st)}};
  return {std::move(item), st};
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

std::deque<IngesterItem> IngesterQueue::receive_all() { return receive_all(GatherWindow{}); }

std::deque<IngesterItem> IngesterQueue::receive_all(GatherWindow window) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !items_.empty() || closed_; });
  if (window.budget.count() > 0 && window.slice.count() > 0) {
    const auto deadline = std::chrono::steady_clock::now() + window.budget;
    gathering_ = true;
    while (!closed_) {
      const std::size_t seen = items_.size();
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      const auto slice_end = std::min<std::chrono::steady_clock::time_point>(now + window.slice, deadline);
      cv_.wait_until(lock, slice_end, [this] { return closed_; });
      if (items_.size() == seen) break;
    }
    gathering_ = false;
  }
  std::deque<IngesterItem> out;
  out.swap(items_);
  return out;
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

StoreResult<std::shared_ptr<IngesterQueue>> Ingester::run(lmdb::Lmdb db) {
  auto queue = std::make_shared<IngesterQueue>();
  try {
    std::thread t(&Ingester::run_ingester_loop, std::move(db), queue);
    t.detach();
  } catch (const std::system_error&) {
    return store_fail(StoreError::thread("failed to spawn thread"));
  }
  return queue;
}

namespace {

// The outcome of one item until its batch is over.
struct Outcome {
  std::variant<std::monostate, StoreResult<corvex::SaveEventStatus>, StoreResult<void>> value;
};

void answer(IngesterItem& item, Outcome& out) {
  std::visit(
      [&](auto& op) {
        using Op = std::decay_t<decltype(op)>;
        const char* dropped = nullptr;
        const char* failed = nullptr;
        bool ok = true;
        if constexpr (std::is_same_v<Op, IngesterItem::Save>) {
          dropped = "Failed to send save result: receiver dropped";
          failed = "Event save failed in batch";
          auto& v = std::get<StoreResult<corvex::SaveEventStatus>>(out.value);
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
    else
      outcomes[i].value = StoreResult<void>(store_fail(StoreError::batch_transaction_failed()));
  }
}

std::uint64_t ns_since(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count());
}

void process_batch_in_transaction(const lmdb::Lmdb& db, flatbuffers::FlatBufferBuilder& fbb,
                                  std::deque<IngesterItem>& batch, std::vector<Outcome>& outcomes,
                                  IngesterStats& stats) {
  auto started = std::chrono::steady_clock::now();
  auto txn = lmdb::Txn::begin(db.raw_env(), false);
  if (!txn) {
    VESK_LOG_ERROR(kIngesterLogTarget, "Failed to create write transaction",
                   log::field("error", txn.error().display()));
    fail_all(batch, outcomes);
    return;
  }
  outcomes.clear();
  outcomes.reserve(batch.size());
  for (auto& item : batch) {
    Outcome out;
    const char* abort_msg = nullptr;
    std::string error_text;
    if (auto* save = std::get_if<IngesterItem::Save>(&item.op)) {
      auto r = db.save_event_with_txn(txn->get(), fbb, save->event);
      if (!r) {
        abort_msg = "Failed to save event, aborting batch";
        error_text = r.error().display();
      }
      out.value = std::move(r);
    } else if (auto* del = std::get_if<IngesterItem::Delete>(&item.op)) {
      auto r = db.delete_by_filter(txn->get(), std::move(del->filter));
      if (!r) {
        abort_msg = "Failed to delete event, aborting batch";
        error_text = r.error().display();
      }
      out.value = std::move(r);
    } else {
      // A failed wipe aborts the batch too: LMDB cannot commit a
      // transaction after a failed operation.
      auto r = db.wipe(txn->get());
      if (!r) {
        abort_msg = "Failed to wipe, aborting batch";
        error_text = r.error().display();
      }
      out.value = std::move(r);
    }
    if (abort_msg) {
      VESK_LOG_ERROR(kIngesterLogTarget, abort_msg, log::field("error", error_text));
      txn->abort();
      fail_all(batch, outcomes);
      return;
    }
    outcomes.push_back(std::move(out));
  }
  stats.apply_ns.fetch_add(ns_since(started), std::memory_order_relaxed);
  auto committing = std::chrono::steady_clock::now();
  auto c = txn->commit();
  stats.commit_ns.fetch_add(ns_since(committing), std::memory_order_relaxed);
  if (!c) {
    VESK_LOG_ERROR(kIngesterLogTarget, "Failed to commit batch transaction", log::field("error", c.error().display()));
    fail_all(batch, outcomes);
  }
}

// A batch this large means producers are waiting on the writer; a smaller
// one is taken as it is, so a light load pays no wait.
constexpr std::size_t kGatherFromBatch = 64;
// A pause in arrivals this long ends the wait.
constexpr std::chrono::milliseconds kGatherSlice{2};

// The next batch may wait for up to a quarter of what the last one took:
// far less than the commit that taking the late items apart would cost.
GatherWindow gather_window_after(std::size_t batch, std::chrono::nanoseconds took) {
  if (batch < kGatherFromBatch) return {};
  return GatherWindow{took / 4, kGatherSlice};
}

}  // namespace

void Ingester::run_ingester_loop(lmdb::Lmdb db_handle, std::shared_ptr<IngesterQueue> queue) {
  queue->writer_started();
  write_until_closed(std::move(db_handle), *queue);
  queue->writer_exited();
}

void Ingester::write_until_closed(lmdb::Lmdb db, IngesterQueue& q) {
  IngesterQueue* queue = &q;
  VESK_LOG_DEBUG(kIngesterLogTarget, "Ingester thread started");
  flatbuffers::FlatBufferBuilder fbb(70000);
  std::vector<Outcome> outcomes;
  GatherWindow window;
  while (true) {
    auto batch = queue->receive_all(window);
    if (batch.empty()) {
      VESK_LOG_DEBUG(kIngesterLogTarget, "Ingester channel disconnected, exiting.");
      break;
    }
    const std::uint64_t apply0 = queue->stats.apply_ns.load(std::memory_order_relaxed);
    const std::uint64_t commit0 = queue->stats.commit_ns.load(std::memory_order_relaxed);
    process_batch_in_transaction(db, fbb, batch, outcomes, queue->stats);
    const std::uint64_t apply_ns = queue->stats.apply_ns.load(std::memory_order_relaxed) - apply0;
    const std::uint64_t commit_ns = queue->stats.commit_ns.load(std::memory_order_relaxed) - commit0;
    VESK_LOG_DEBUG(kIngesterLogTarget, fmt::format("Processed batch of {} operations", batch.size()),
                   log::field("apply_us", apply_ns / 1000), log::field("commit_us", commit_ns / 1000));
    window = gather_window_after(batch.size(), std::chrono::nanoseconds(apply_ns + commit_ns));
    queue->stats.batches.fetch_add(1, std::memory_order_relaxed);
    queue->stats.items.fetch_add(batch.size(), std::memory_order_relaxed);
    std::uint64_t prev = queue->stats.largest_batch.load(std::memory_order_relaxed);
    while (prev < batch.size() &&
           !queue->stats.largest_batch.compare_exchange_weak(prev, batch.size(), std::memory_order_relaxed)) {
    }
    for (std::size_t i = 0; i < batch.size(); ++i) answer(batch[i], outcomes[i]);
    outcomes.clear();
  }
  queue->writer_gone();
  VESK_LOG_DEBUG(kIngesterLogTarget, "Ingester thread exited");
}

}  // namespace varnel::store
