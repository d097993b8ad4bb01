#include "pellam/memory_database.hpp"

namespace pellam {

namespace asio = boost::asio;
namespace pn = platform::nostr;

std::string MemoryDatabase::fmt() const {
  // Debug formatting cannot wait: a store busy with a writer shows as locked.
  auto guard = lock_.try_read();
  if (!guard) return "MemoryDatabase { store: AsyncRwLock { <locked> } }";
  return "MemoryDatabase { store: AsyncRwLock { data: " + store_.debug() + " } }";
}

asio::awaitable<corvex::Result<corvex::SaveEventStatus>> MemoryDatabase::save_event(const pn::Event& event) {
  auto guard = co_await lock_.write();
  co_return store_.index_event(event);
}

asio::awaitable<corvex::Result<corvex::DatabaseEventStatus>> MemoryDatabase::check_id(const pn::EventId& id) {
  auto guard = co_await lock_.read();
  co_return store_.check_id(id);
}

asio::awaitable<corvex::Result<std::optional<pn::Event>>> MemoryDatabase::event_by_id(const pn::EventId& id) {
  auto guard = co_await lock_.read();
  co_return store_.event_by_id(id);
}

asio::awaitable<corvex::Result<std::size_t>> MemoryDatabase::count(pn::Filter filter) {
  auto guard = co_await lock_.read();
  co_return store_.count(std::move(filter));
}

asio::awaitable<corvex::Result<corvex::Events>> MemoryDatabase::query(pn::Filter filter) {
  auto guard = co_await lock_.read();
  co_return store_.query(std::move(filter));
}

asio::awaitable<corvex::Result<std::vector<corvex::NegentropyItem>>> MemoryDatabase::negentropy_items(
    pn::Filter filter) {
  auto guard = co_await lock_.read();
  co_return store_.negentropy_items(std::move(filter));
}

asio::awaitable<corvex::Result<void>> MemoryDatabase::delete_events(pn::Filter filter) {
  auto guard = co_await lock_.write();
  store_.delete_events(std::move(filter));
  co_return corvex::Result<void>{};
}

asio::awaitable<corvex::Result<void>> MemoryDatabase::wipe() {
  auto guard = co_await lock_.write();
  store_.clear();
  co_return corvex::Result<void>{};
}

}  // namespace pellam
