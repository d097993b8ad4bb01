#include "pellam/memory_database.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <vector>

namespace pellam {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using corvex::SaveEventStatus;

struct MemoryDatabase::Shared {
  explicit Shared(MemoryStore s) : store(std::move(s)) {}

  struct PendingSave {
    pn::Event event;
    // The waiting caller; resumed on its own executor.
    asio::any_completion_handler<void(SaveEventStatus)> resume;
    asio::any_io_executor executor;
  };

  platform::async::AsyncRwLock lock;
  MemoryStore store;  // guarded by lock

  std::mutex mu;
  std::vector<PendingSave> pending;  // guarded by mu
  // A drain task is running; pending is empty whenever this is false.
  bool draining = false;  // guarded by mu
};

MemoryDatabase::MemoryDatabase(MemoryStore store) : s_(std::make_shared<Shared>(std::move(store))) {}

MemoryDatabase::~MemoryDatabase() = default;

std::string MemoryDatabase::fmt() const {
  // Debug formatting cannot wait: a store busy with a writer shows as locked.
  auto guard = s_->lock.try_read();
  if (!guard) return "MemoryDatabase { store: AsyncRwLock { <locked> } }";
  return "MemoryDatabase { store: AsyncRwLock { data: " + s_->store.debug() + " } }";
}

asio::awaitable<void> MemoryDatabase::drain(std::shared_ptr<Shared> s) {
  std::vector<Shared::PendingSave> batch;
  std::vector<SaveEventStatus> results;
  while (true) {
    {
      auto guard = co_await s->lock.write();
      {
        std::lock_guard lk(s->mu);
        batch.swap(s->pending);
      }
      results.clear();
      results.reserve(batch.size());
      for (auto& p : batch) results.push_back(s->store.index_event(std::move(p.event)));
    }
    // Answered after the lock is released, so no wake-up happens under it.
    // Deferred: the callers resume once this task yields, without a wake-up
    // call per caller from here.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // Boxed: a lambda holding the handler itself would look copyable.
      auto box = std::make_unique<asio::any_completion_handler<void(SaveEventStatus)>>(std::move(batch[i].resume));
      asio::defer(batch[i].executor, [box = std::move(box), status = results[i]]() mutable { std::move(*box)(status); });
    }
    batch.clear();
    std::lock_guard lk(s->mu);
    if (s->pending.empty()) {
      s->draining = false;
      co_return;
    }
  }
}

asio::awaitable<corvex::Result<SaveEventStatus>> MemoryDatabase::save_event(const pn::Event& event) {
  {
    std::unique_lock lk(s_->mu);
    if (!s_->draining) {
      // Nobody is queued: take the lock at once when it is free.
      if (auto guard = s_->lock.try_write()) {
        lk.unlock();
        SaveEventStatus status = s_->store.index_event(event);
        co_return status;
      }
    }
  }
  // Queue the save with the suspended caller; the first to queue starts the
  // drain task on its own executor.
  auto s = s_;
  auto enqueue = [s, &event](auto handler) {
    bool start_drain = false;
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    {
      std::lock_guard lk(s->mu);
      s->pending.push_back(Shared::PendingSave{event, std::move(handler), ex});
      start_drain = !s->draining;
      s->draining = true;
    }
    if (start_drain) asio::co_spawn(ex, drain(s), asio::detached);
  };
  SaveEventStatus status = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(SaveEventStatus)>(
      std::move(enqueue), asio::use_awaitable);
  co_return status;
}

asio::awaitable<corvex::Result<corvex::DatabaseEventStatus>> MemoryDatabase::check_id(const pn::EventId& id) {
  auto guard = co_await s_->lock.read();
  co_return s_->store.check_id(id);
}

asio::awaitable<corvex::Result<std::optional<pn::Event>>> MemoryDatabase::event_by_id(const pn::EventId& id) {
  auto guard = co_await s_->lock.read();
  co_return s_->store.event_by_id(id);
}

asio::awaitable<corvex::Result<std::size_t>> MemoryDatabase::count(pn::Filter filter) {
  auto guard = co_await s_->lock.read();
  co_return s_->store.count(std::move(filter));
}

asio::awaitable<corvex::Result<corvex::Events>> MemoryDatabase::query(pn::Filter filter) {
  auto guard = co_await s_->lock.read();
  co_return s_->store.query(std::move(filter));
}

asio::awaitable<corvex::Result<std::vector<corvex::NegentropyItem>>> MemoryDatabase::negentropy_items(
    pn::Filter filter) {
  auto guard = co_await s_->lock.read();
  co_return s_->store.negentropy_items(std::move(filter));
}

asio::awaitable<corvex::Result<void>> MemoryDatabase::delete_events(pn::Filter filter) {
  auto guard = co_await s_->lock.write();
  s_->store.delete_events(std::move(filter));
  co_return corvex::Result<void>{};
}

asio::awaitable<corvex::Result<void>> MemoryDatabase::wipe() {
  auto guard = co_await s_->lock.write();
  s_->store.clear();
  co_return corvex::Result<void>{};
}

}  // namespace pellam
