#pragma once
// Any event store, with saves or queries that a test can make fail while it
// watches how the code under test copes.
#include <atomic>
#include <functional>
#include <memory>

#include "corvex/corvex.hpp"
#include "pellam/memory_database.hpp"

namespace vesk::testing {

class FaultyStore final : public corvex::Corvex {
 public:
  FaultyStore() : FaultyStore(std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore::make_default())) {}
  explicit FaultyStore(corvex::SharedCorvex inner) : inner(std::move(inner)) {}

  corvex::SharedCorvex inner;
  std::atomic<bool> fail_saves{false};    // every save answers "disk full"
  std::atomic<bool> fail_queries{false};  // every query answers "disk gone"
  // Set before use. Saves of the events fail_save_when picks answer "disk
  // full"; on_query sees every query filter and may widen it, as a store
  // that over-approximates filters would.
  std::function<bool(const platform::nostr::Event&)> fail_save_when;
  std::function<void(platform::nostr::Filter&)> on_query;
  // Sees every query's events and may reorder them, as a store with
  // another result order would.
  std::function<void(corvex::Events&)> on_result;

  std::string fmt() const override { return "FaultyStore"; }
  std::string_view backend() const override { return "in-memory"; }
  corvex::FeatureFlags features() const override { return inner->features(); }
  boost::asio::awaitable<corvex::Result<corvex::SaveEventStatus>> save_event(const platform::nostr::Event& e) override {
    if (fail_saves || (fail_save_when && fail_save_when(e))) co_return corvex::fail(corvex::Error(corvex::ErrorKind::Other, "disk full"));
    auto r = co_await inner->save_event(e);
    co_return r;
  }
  boost::asio::awaitable<corvex::Result<corvex::DatabaseEventStatus>> check_id(
      const platform::nostr::EventId& id) override {
    auto r = co_await inner->check_id(id);
    co_return r;
  }
  boost::asio::awaitable<corvex::Result<std::optional<platform::nostr::Event>>> event_by_id(
      const platform::nostr::EventId& id) override {
    auto r = co_await inner->event_by_id(id);
    co_return r;
  }
  boost::asio::awaitable<corvex::Result<std::size_t>> count(platform::nostr::Filter f) override {
    auto r = co_await inner->count(std::move(f));
    co_return r;
  }
  boost::asio::awaitable<corvex::Result<corvex::Events>> query(platform::nostr::Filter f) override {
    if (on_query) on_query(f);
    if (fail_queries) co_return corvex::fail(corvex::Error(corvex::ErrorKind::Other, "disk gone"));
    auto r = co_await inner->query(std::move(f));
    if (r && on_result) on_result(*r);
    co_return r;
  }
  boost::asio::awaitable<corvex::Result<std::vector<corvex::NegentropyItem>>> negentropy_items(
      platform::nostr::Filter f) override {
    if (fail_queries) co_return corvex::fail(corvex::Error(corvex::ErrorKind::Other, "disk gone"));
    auto r = co_await inner->negentropy_items(std::move(f));
    co_return r;
  }
  boost::asio::awaitable<corvex::Result<void>> delete_events(platform::nostr::Filter f) override {
    auto r = co_await inner->delete_events(std::move(f));
    co_return r;
  }
  boost::asio::awaitable<corvex::Result<void>> wipe() override {
    auto r = co_await inner->wipe();
    co_return r;
  }
};

}  // namespace vesk::testing
