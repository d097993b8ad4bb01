#pragma once
// MemoryDatabase: one MemoryStore offered as a Corvex event database. All
// work runs on the calling task inside an async read/write lock: saves,
// deletes and wipes take it for writing, every other operation for reading.
// The lock is held only while the synchronous store operation runs. The
// in-memory store never fails.
//
// Saves that find the lock taken queue up and are applied together by one
// drain task under a single write hold. A fair lock hands itself to the next
// waiter by waking it on its own thread; with one hold per save, a crowd of
// producers spent most of its time waiting for those wake-ups while the lock
// sat idle. Each queued save still runs alone under the write lock, in
// arrival order, and is answered only after it has been applied.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "corvex/corvex.hpp"
#include "pellam/memory_store.hpp"
#include "platform/async/rwlock.hpp"

namespace pellam {

class MemoryDatabase final : public corvex::Corvex {
 public:
  explicit MemoryDatabase(MemoryStore store);
  ~MemoryDatabase() override;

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
  // The lock, the store it guards and the saves waiting for it; shared with
  // a running drain task, which may outlive a caller that stopped waiting.
  struct Shared;
  static boost::asio::awaitable<void> drain(std::shared_ptr<Shared> s);

  std::shared_ptr<Shared> s_;
};

}  // namespace pellam
