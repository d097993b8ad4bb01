#pragma once
// MemoryDatabase: one MemoryStore offered as a Corvex event database. All
// work runs on the calling task inside an async read/write lock: saves,
// deletes and wipes take it for writing, every other operation for reading.
// The lock is held only while the synchronous store operation runs. The
// in-memory store never fails.
#include <boost/asio/awaitable.hpp>

#include "corvex/corvex.hpp"
#include "pellam/memory_store.hpp"
#include "platform/async/rwlock.hpp"

namespace pellam {

class MemoryDatabase final : public corvex::Corvex {
 public:
  explicit MemoryDatabase(MemoryStore store) : store_(std::move(store)) {}

  std::string fmt() const override;
  std::string_view backend() const override { return "in-memory"; }
  corvex::FeatureFlags features() const override { return {false, false, true, true}; }

  boost::asio::awaitable<corvex::Result<corvex::SaveEventStatus>> save_event(
      const platform::nostr::Event& event) override;
  boost::asio::awaitable<corvex::Result<corvex::DatabaseEventStatus>> check_id(
      const platform::nostr::EventId& id) override;
  boost::asio::awaitable<corvex::Result<std::optional<platform::nostr::Event>>> event_by_id(
      const platform::nostr::EventId& id) override;
  boost::asio::awaitable<corvex::Result<std::size_t>> count(platform::nostr::Filter filter) override;
  boost::asio::awaitable<corvex::Result<corvex::Events>> query(platform::nostr::Filter filter) override;
  boost::asio::awaitable<corvex::Result<std::vector<corvex::NegentropyItem>>> negentropy_items(
      platform::nostr::Filter filter) override;
  boost::asio::awaitable<corvex::Result<void>> delete_events(platform::nostr::Filter filter) override;
  boost::asio::awaitable<corvex::Result<void>> wipe() override;

 private:
  mutable platform::async::AsyncRwLock lock_;
  MemoryStore store_;  // guarded by lock_
};

}  // namespace pellam
