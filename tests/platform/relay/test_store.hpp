#pragma once
// A small event store for relay tests: every event in a vector, filters
// tested one by one, replaceable events replaced.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "corvex/corvex.hpp"
#include "platform/nostr/kinds.hpp"
#include "platform/nostr/tags.hpp"

namespace relay_test {

namespace pn = platform::nostr;

class TestStore final : public corvex::Corvex {
 public:
  std::string fmt() const override { return "TestStore"; }
  std::string_view backend() const override { return "test"; }
  corvex::FeatureFlags features() const override { return {}; }

  boost::asio::awaitable<corvex::Result<corvex::SaveEventStatus>> save_event(const pn::Event& e) override {
    // While held, saves wait (and keep the session's later ones behind them).
    while (hold_saves.load()) {
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await wait.async_wait(boost::asio::use_awaitable);
    }
    std::lock_guard lock(mu_);
    ++saves;
    if (pn::is_ephemeral(e.kind)) co_return corvex::SaveEventStatus::rejected(corvex::RejectedReason::Ephemeral);
    for (const auto& s : events_)
      if (s.id == e.id) co_return corvex::SaveEventStatus::rejected(corvex::RejectedReason::Duplicate);
    if (auto c = pn::coordinate(e)) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (pn::coordinate(*it) != c) continue;
        if (pn::event_sorts_before(*it, e))
          co_return corvex::SaveEventStatus::rejected(corvex::RejectedReason::Replaced);
        events_.erase(it);
        break;
      }
    }
    events_.push_back(e);
    co_return corvex::SaveEventStatus::success();
  }
  boost::asio::awaitable<corvex::Result<corvex::DatabaseEventStatus>> check_id(const pn::EventId& id) override {
    std::lock_guard lock(mu_);
    for (const auto& s : events_)
      if (s.id == id) co_return corvex::DatabaseEventStatus::Stored;
    co_return corvex::DatabaseEventStatus::Absent;
  }
  boost::asio::awaitable<corvex::Result<std::optional<pn::Event>>> event_by_id(const pn::EventId& id) override {
    std::lock_guard lock(mu_);
    for (const auto& s : events_)
      if (s.id == id) co_return std::optional<pn::Event>(s);
    co_return std::optional<pn::Event>();
  }
  boost::asio::awaitable<corvex::Result<std::size_t>> count(pn::Filter f) override {
    co_return select(f).size();
  }
  boost::asio::awaitable<corvex::Result<corvex::Events>> query(pn::Filter f) override { co_return select(f); }
  boost::asio::awaitable<corvex::Result<std::vector<corvex::NegentropyItem>>> negentropy_items(pn::Filter f) override {
    std::vector<corvex::NegentropyItem> out;
    for (const auto& e : select(f)) out.push_back({e.id, e.created_at});
    co_return out;
  }
  boost::asio::awaitable<corvex::Result<void>> delete_events(pn::Filter) override { co_return corvex::Result<void>{}; }
  boost::asio::awaitable<corvex::Result<void>> wipe() override {
    std::lock_guard lock(mu_);
    events_.clear();
    co_return corvex::Result<void>{};
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  std::size_t saves = 0;
  std::atomic<bool> hold_saves{false};

 private:
  corvex::Events select(const pn::Filter& f) const {
    std::lock_guard lock(mu_);
    corvex::Events out;
    for (const auto& e : events_)
      if (f.match(e)) out.push_back(e);
    std::sort(out.begin(), out.end(), pn::EventOrder{});
    if (f.limit && out.size() > *f.limit) out.resize(*f.limit);
    return out;
  }

  mutable std::mutex mu_;
  corvex::Events events_;
};

}  // namespace relay_test
