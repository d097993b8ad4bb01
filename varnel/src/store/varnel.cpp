#include "varnel/src/store/varnel.hpp"

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/async/runtime.hpp"

namespace varnel::store {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using platform::async::run_blocking;

namespace {

template <class T>
corvex::Result<T> to_interface(StoreResult<T> r) {
  if (!r) return corvex::fail(r.error().into_error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

Store::Store(lmdb::Lmdb db, std::shared_ptr<IngesterQueue> ingester, std::uint32_t max_readers)
    : db_(std::move(db)),
      ingester_(std::move(ingester)),
      readers_(std::make_shared<platform::async::Semaphore>(max_readers == 0 ? 1 : max_readers)) {}

template <class T, class F>
asio::awaitable<StoreResult<T>> Store::interact(F f) {
  // Hold a reader slot before taking a pool thread.
  auto permit = co_await readers_->acquire();
  // A named job, not a temporary inside the co_await expression: g++ 12
  // mishandles temporaries with captures there.
  auto job = [db = db_, f = std::move(f)]() mutable -> StoreResult<T> {
    try {
      auto txn = lmdb::Txn::begin(db.raw_env(), true);
      if (!txn) return store_fail(txn.error());
      StoreResult<T> r = f(db, txn->get());
      if (!r) return r;
      auto c = txn->commit();
      if (!c) return store_fail(c.error());
      return r;
    } catch (const std::exception& e) {
      return store_fail(StoreError::thread(e.what()));
    }
  };
  StoreResult<T> out = co_await run_blocking(std::move(job));
  co_return out;
}

lmdb::ReadHelper Store::read_helper() const {
  return [env = db_.env, readers = readers_](std::function<void(MDB_txn*)> job) {
    auto permit = readers->try_acquire();
    if (!permit) return;
    auto held = std::make_shared<platform::async::Semaphore::Permit>(std::move(*permit));
    auto task = [env, held, job = std::move(job)]() {
      try {
        auto txn = lmdb::Txn::begin(env->env, true);
        if (txn) job(txn->get());
      } catch (const std::exception&) {
        // The query's own thread judges whatever a helper leaves.
      }
    };
    asio::post(platform::async::blocking_pool(), std::move(task));
  };
}

asio::awaitable<StoreResult<corvex::SaveEventStatus>> Store::save_event(pn::Event event) {
  auto [item, reply] = IngesterItem::save_event_with_feedback(std::move(event));
  if (ingester_->send(std::move(item))) co_return store_fail(StoreError::queue_send());
  auto r = co_await reply->wait();
  co_return r;
}

asio::awaitable<StoreResult<std::vector<corvex::SaveEventStatus>>> Store::save_events(
    std::vector<std::shared_ptr<const pn::Event>> events) {
  auto [item, reply] = IngesterItem::save_events_with_feedback(std::move(events));
  if (ingester_->send(std::move(item))) co_return store_fail(StoreError::queue_send());
  auto r = co_await reply->wait();
  co_return r;
}

asio::awaitable<StoreResult<void>> Store::delete_events(pn::Filter filter) {
  auto [item, reply] = IngesterItem::delete_with_feedback(std::move(filter));
  if (ingester_->send(std::move(item))) co_return store_fail(StoreError::queue_send());
  auto r = co_await reply->wait();
  co_return r;
}

asio::awaitable<StoreResult<void>> Store::wipe() {
  auto [item, reply] = IngesterItem::wipe_with_feedback();
  if (ingester_->send(std::move(item))) co_return store_fail(StoreError::queue_send());
  auto r = co_await reply->wait();
  co_return r;
}

std::string Store::debug() const { return "Store { db: " + db_.debug() + ", ingester: Sender }"; }

asio::awaitable<corvex::Result<std::shared_ptr<Varnel>>> Varnel::build(VarnelBuilder builder) {
  std::uint32_t max_readers = builder.max_readers;
  auto job = [b = std::make_shared<VarnelBuilder>(std::move(builder))]() -> StoreResult<lmdb::Lmdb> {
    try {
      std::error_code ec;
      std::filesystem::create_directories(b->path, ec);
      if (ec) return store_fail(StoreError::io(ec));
      return lmdb::Lmdb::from_builder(*b);
    } catch (const std::exception& e) {
      return store_fail(StoreError::thread(e.what()));
    }
  };
  StoreResult<lmdb::Lmdb> opened = co_await run_blocking(std::move(job));
  if (!opened) co_return corvex::fail(opened.error().into_error());
  auto queue = Ingester::run(*opened);
  if (!queue) co_return corvex::fail(queue.error().into_error());
  co_return std::shared_ptr<Varnel>(new Varnel(Store(std::move(*opened), std::move(*queue), max_readers)));
}

Varnel::~Varnel() {
  db_.ingester().close();
  // The writer drains what is queued and ends before the store is gone.
  db_.ingester().wait_writer_exited();
}

void Varnel::close_writes() { db_.ingester().close(); }

std::string Varnel::fmt() const { return "Varnel { db: " + db_.debug() + " }"; }

asio::awaitable<corvex::Result<corvex::SaveEventStatus>> Varnel::save_event(const pn::Event& event) {
  auto r = co_await db_.save_event(event);
  co_return to_interface(std::move(r));
}

asio::awaitable<std::vector<corvex::Result<corvex::SaveEventStatus>>> Varnel::save_events(
    std::vector<std::shared_ptr<const pn::Event>> events) {
  const std::size_t n = events.size();
  std::vector<corvex::Result<corvex::SaveEventStatus>> out;
  out.reserve(n);
  if (n == 0) co_return out;
  auto r = co_await db_.save_events(std::move(events));
  if (!r) {
    // The batch failed as a whole: every save of it with the same error.
    const auto error = r.error().into_error();
    for (std::size_t i = 0; i < n; ++i) out.push_back(corvex::fail(error));
  } else {
    for (auto& status : *r) out.push_back(status);
  }
  co_return out;
}

// Each read names its job before awaiting it (see Store::interact).
asio::awaitable<corvex::Result<corvex::DatabaseEventStatus>> Varnel::check_id(const pn::EventId& id) {
  auto job = [id](const lmdb::Lmdb& db, MDB_txn* txn) { return db.check_id(txn, id.data()); };
  auto r = co_await db_.interact<corvex::DatabaseEventStatus>(std::move(job));
  co_return to_interface(std::move(r));
}

asio::awaitable<corvex::Result<std::optional<pn::Event>>> Varnel::event_by_id(const pn::EventId& id) {
  auto job = [id](const lmdb::Lmdb& db, MDB_txn* txn) -> StoreResult<std::optional<pn::Event>> {
    auto ev = db.get_event(txn, id.data());
    if (!ev) return store_fail(ev.error());
    if (!*ev) return std::optional<pn::Event>();
    return std::optional<pn::Event>((*ev)->into_owned());
  };
  auto r = co_await db_.interact<std::optional<pn::Event>>(std::move(job));
  co_return to_interface(std::move(r));
}

asio::awaitable<corvex::Result<std::size_t>> Varnel::count(pn::Filter filter) {
  auto job = [f = std::move(filter), helper = db_.read_helper()](const lmdb::Lmdb& db, MDB_txn* txn) mutable {
    return db.count(txn, std::move(f), &helper);
  };
  auto r = co_await db_.interact<std::size_t>(std::move(job));
  co_return to_interface(std::move(r));
}

asio::awaitable<corvex::Result<corvex::Events>> Varnel::query(pn::Filter filter) {
  auto job = [f = std::move(filter), helper = db_.read_helper()](const lmdb::Lmdb& db,
                                                                 MDB_txn* txn) mutable -> StoreResult<corvex::Events> {
    return db.query_events(txn, std::move(f), &helper);
  };
  auto r = co_await db_.interact<corvex::Events>(std::move(job));
  co_return to_interface(std::move(r));
}

// The messages are written on the pool thread, by the query's helpers too,
// from the records themselves; the job fills `out` through a pointer.
asio::awaitable<corvex::Result<void>> Varnel::query_encoded(pn::Filter filter, std::string prefix,
                                                            corvex::EncodedEvents& out) {
  out.clear();
  auto job = [f = std::move(filter), p = std::move(prefix), helper = db_.read_helper(),
              dst = &out](const lmdb::Lmdb& db, MDB_txn* txn) mutable -> StoreResult<std::size_t> {
    auto r = db.query_encoded(txn, std::move(f), p, &helper);
    if (!r) return store_fail(r.error());
    *dst = std::move(*r);
    return dst->size();
  };
  auto r = co_await db_.interact<std::size_t>(std::move(job));
  if (!r) co_return corvex::fail(r.error().into_error());
  co_return corvex::Result<void>{};
}

asio::awaitable<corvex::Result<std::vector<corvex::NegentropyItem>>> Varnel::negentropy_items(pn::Filter filter) {
  auto job = [f = std::move(filter)](const lmdb::Lmdb& db,
                                     MDB_txn* txn) mutable -> StoreResult<std::vector<corvex::NegentropyItem>> {
    std::vector<corvex::NegentropyItem> out;
    const std::uint64_t now = now_seconds();
    auto q = db.query(txn, std::move(f), [&out, now](const lmdb::DatabaseEvent& e) {
      if (e.is_expired_at(now)) return;
      out.push_back(corvex::NegentropyItem{pn::EventId::from_bytes(e.id), e.created_at});
    });
    if (!q) return store_fail(q.error());
    return out;
  };
  auto r = co_await db_.interact<std::vector<corvex::NegentropyItem>>(std::move(job));
  co_return to_interface(std::move(r));
}

asio::awaitable<corvex::Result<void>> Varnel::delete_events(pn::Filter filter) {
  auto r = co_await db_.delete_events(std::move(filter));
  co_return to_interface(std::move(r));
}

asio::awaitable<corvex::Result<void>> Varnel::wipe() {
  auto r = co_await db_.wipe();
  co_return to_interface(std::move(r));
}

}  // namespace varnel::store
