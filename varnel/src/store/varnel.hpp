#pragma once
// Varnel: the LMDB event store as the rest of the system sees it, an
// implementation of Corvex over one LMDB environment.
//
// Writes (save_event, delete_events, wipe) are queued for the store's single
// writer thread and answered after their batch commits. Reads run on the
// blocking pool, each in a read transaction of its own; a gate with one
// permit per LMDB reader slot makes a burst of reads wait for a slot instead
// of failing with MDB_READERS_FULL.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "corvex/corvex.hpp"
#include "platform/async/semaphore.hpp"
#include "varnel/src/store/ingester.hpp"
#include "varnel/src/store/lmdb/lmdb.hpp"

namespace varnel::store {

using lmdb::VarnelBuilder;

// The engine handle and the writer queue.
class Store {
 public:
  Store(lmdb::Lmdb db, std::shared_ptr<IngesterQueue> ingester, std::uint32_t max_readers);

  const lmdb::Lmdb& db() const { return db_; }
  IngesterQueue& ingester() { return *ingester_; }

  // Runs f(engine, read transaction) on the blocking pool.
  template <class T, class F>
  boost::asio::awaitable<StoreResult<T>> interact(F f);

  // Lends queries pool threads, each taking a reader slot only when one is
  // free, so helping never makes another read wait.
  lmdb::ReadHelper read_helper() const;

  boost::asio::awaitable<StoreResult<corvex::SaveEventStatus>> save_event(platform::nostr::Event event);
  boost::asio::awaitable<StoreResult<std::vector<corvex::SaveEventStatus>>> save_events(
      std::vector<std::shared_ptr<const platform::nostr::Event>> events);
  boost::asio::awaitable<StoreResult<void>> delete_events(platform::nostr::Filter filter);
  boost::asio::awaitable<StoreResult<void>> wipe();

  std::string debug() const;

 private:
  lmdb::Lmdb db_;
  std::shared_ptr<IngesterQueue> ingester_;
  std::shared_ptr<platform::async::Semaphore> readers_;
};

class Varnel final : public corvex::Corvex {
 public:
  // Opens (creating when missing) the store on the blocking pool and starts
  // its writer thread.
  static boost::asio::awaitable<corvex::Result<std::shared_ptr<Varnel>>> build(VarnelBuilder builder);

  ~Varnel() override;

  std::string fmt() const override;
  std::string_view backend() const override { return "LMDB"; }
  corvex::FeatureFlags features() const override { return {true, false, true, true}; }

  boost::asio::awaitable<corvex::Result<corvex::SaveEventStatus>> save_event(
      const platform::nostr::Event& event) override;
  // One item for the writer; its batch answers them all at once.
  boost::asio::awaitable<std::vector<corvex::Result<corvex::SaveEventStatus>>> save_events(
      std::vector<std::shared_ptr<const platform::nostr::Event>> events) override;
  boost::asio::awaitable<corvex::Result<corvex::DatabaseEventStatus>> check_id(
      const platform::nostr::EventId& id) override;
  boost::asio::awaitable<corvex::Result<std::optional<platform::nostr::Event>>> event_by_id(
      const platform::nostr::EventId& id) override;
  boost::asio::awaitable<corvex::Result<std::size_t>> count(platform::nostr::Filter filter) override;
  boost::asio::awaitable<corvex::Result<corvex::Events>> query(platform::nostr::Filter filter) override;
  boost::asio::awaitable<corvex::Result<void>> query_encoded(platform::nostr::Filter filter, std::string prefix,
                                                             corvex::EncodedEvents& out) override;
  boost::asio::awaitable<corvex::Result<std::vector<corvex::NegentropyItem>>> negentropy_items(
      platform::nostr::Filter filter) override;
  boost::asio::awaitable<corvex::Result<void>> delete_events(platform::nostr::Filter filter) override;
  boost::asio::awaitable<corvex::Result<void>> wipe() override;

  // Stops accepting writes: the writer finishes what is queued and ends;
  // later writes fail with QueueSend while reads keep working.
  void close_writes();

  const IngesterStats& writer_stats() { return db_.ingester().stats; }
  const lmdb::Lmdb& engine() const { return db_.db(); }

 private:
  explicit Varnel(Store db) : db_(std::move(db)) {}
  Store db_;
};

}  // namespace varnel::store
