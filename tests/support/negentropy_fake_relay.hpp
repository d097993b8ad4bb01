#pragma once
// A loopback relay that speaks NIP-77 over a fixed set of events and can
// hold some of them back: its reconciliation sets name every event, so a
// client learns of the held ones, but no REQ returns them until the test
// releases them. It can also keep some REQs waiting: one that names a
// deferred id is answered, in full, only once the test lets it go, as by a
// slow relay. A REQ gets at most `limit` stored events per filter, as a
// relay gives them (0: a live-only subscription). It counts the REQs that
// named each id (on arrival) and the NIP-77 sessions it opened. Each
// connection's messages are answered in order by one coroutine, so writes
// never overlap, and a waiting REQ holds up that connection's later ones.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/negentropy/item.hpp"
#include "platform/negentropy/server_session.hpp"
#include "platform/nostr/message.hpp"
#include "support/fake_relay.hpp"

namespace vesk::testing {

class NegentropyFakeRelay {
 public:
  NegentropyFakeRelay(std::vector<platform::nostr::Event> events, std::set<platform::nostr::EventId> held)
      : events_(std::move(events)), held_(std::move(held)) {
    server_.emplace(io_.get_executor(),
                    [this](std::shared_ptr<fake_relay::ServerConn> conn) { return serve(std::move(conn)); });
    thread_ = std::thread([this] { io_.run(); });
  }
  NegentropyFakeRelay(const NegentropyFakeRelay&) = delete;
  NegentropyFakeRelay& operator=(const NegentropyFakeRelay&) = delete;
  ~NegentropyFakeRelay() {
    server_->stop();
    io_.stop();
    thread_.join();
  }

  std::string url() const { return server_->url(); }

  // From now on REQs return `id` like any other event.
  void release(const platform::nostr::EventId& id) {
    std::lock_guard lk(mu_);
    held_.erase(id);
  }
  // From now on a REQ that names one of `ids` waits for answer_deferred().
  void defer(std::set<platform::nostr::EventId> ids) {
    std::lock_guard lk(mu_);
    deferred_ = std::move(ids);
  }
  // The waiting REQs, and any later ones, are answered.
  void answer_deferred() {
    std::lock_guard lk(mu_);
    deferred_.clear();
  }
  // REQs that named `id` among their filters' ids.
  int asked_for(const platform::nostr::EventId& id) const {
    std::lock_guard lk(mu_);
    auto it = asked_.find(id);
    return it == asked_.end() ? 0 : it->second;
  }
  // The first REQ that names a held id also gets a NOTICE of `text` before
  // its end of stored events.
  void notice_on_first_held_req(std::string text) {
    std::lock_guard lk(mu_);
    notice_ = std::move(text);
  }
  int negentropy_sessions() const {
    std::lock_guard lk(mu_);
    return negentropy_sessions_;
  }

 private:
  boost::asio::awaitable<void> serve(std::shared_ptr<fake_relay::ServerConn> conn) {
    namespace pn = platform::nostr;
    namespace ng = platform::negentropy;
    std::map<std::string, ng::ServerSession> sessions;
    for (;;) {
      auto text = co_await conn->read();
      if (!text) co_return;
      auto message = pn::parse_client_message(*text);
      if (!message) continue;
      std::vector<std::string> replies;
      if (const auto* req = std::get_if<pn::ClientReq>(&*message)) {
        if (note_req(*req)) {
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
          while (names_deferred(*req)) {
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(boost::asio::use_awaitable);
          }
        }
        replies = answer_req(*req);
      } else if (const auto* open = std::get_if<pn::ClientNegOpen>(&*message)) {
        std::vector<ng::Item> items;
        for (const auto& event : events_)
          if (open->filter.match(event)) items.push_back(ng::make_item(event.created_at, event.id));
        auto session = ng::ServerSession::open(std::move(items));
        platform::Result<std::string> answer = platform::fail("blocked: no session");
        if (session) answer = session->answer(open->initial_message);
        if (answer) {
          replies.push_back(pn::relay_neg_msg(open->subscription_id, *answer));
          sessions.insert_or_assign(open->subscription_id, std::move(*session));
          std::lock_guard lk(mu_);
          ++negentropy_sessions_;
        } else {
          replies.push_back(pn::relay_neg_err(open->subscription_id, answer.error().display()));
        }
      } else if (const auto* next = std::get_if<pn::ClientNegMsg>(&*message)) {
        auto it = sessions.find(next->subscription_id);
        platform::Result<std::string> answer = platform::fail("closed: no such session");
        if (it != sessions.end()) answer = it->second.answer(next->message);
        replies.push_back(answer ? pn::relay_neg_msg(next->subscription_id, *answer)
                                 : pn::relay_neg_err(next->subscription_id, answer.error().display()));
      } else if (const auto* closed = std::get_if<pn::ClientNegClose>(&*message)) {
        sessions.erase(closed->subscription_id);
      }
      for (auto& reply : replies) {
        const bool written = co_await conn->write(std::move(reply));
        if (!written) co_return;
      }
    }
  }

  // Counts the ids the REQ names; whether it must wait.
  bool note_req(const platform::nostr::ClientReq& req) {
    std::lock_guard lk(mu_);
    for (const auto& filter : req.filters)
      if (filter.ids)
        for (const auto& id : *filter.ids) ++asked_[id];
    return names_deferred_locked(req);
  }
  bool names_deferred(const platform::nostr::ClientReq& req) const {
    std::lock_guard lk(mu_);
    return names_deferred_locked(req);
  }
  bool names_deferred_locked(const platform::nostr::ClientReq& req) const {
    for (const auto& filter : req.filters)
      if (filter.ids)
        for (const auto& id : *filter.ids)
          if (deferred_.contains(id)) return true;
    return false;
  }

  // The stored events the filters match, at most `limit` of each filter's
  // newest, held ones left out; then the end of stored events.
  std::vector<std::string> answer_req(const platform::nostr::ClientReq& req) {
    namespace pn = platform::nostr;
    std::lock_guard lk(mu_);
    std::set<pn::EventId> chosen;
    bool names_held = false;
    for (const auto& filter : req.filters) {
      if (filter.ids)
        for (const auto& id : *filter.ids) names_held = names_held || held_.contains(id);
      std::vector<const pn::Event*> matched;
      for (const auto& event : events_)
        if (!held_.contains(event.id) && filter.match(event)) matched.push_back(&event);
      std::sort(matched.begin(), matched.end(),
                [](const pn::Event* x, const pn::Event* y) { return x->created_at > y->created_at; });
      if (filter.limit && matched.size() > *filter.limit) matched.resize(*filter.limit);
      for (const auto* event : matched) chosen.insert(event->id);
    }
    std::vector<std::string> replies;
    for (const auto& event : events_)
      if (chosen.contains(event.id)) replies.push_back(pn::relay_event(req.subscription_id, event));
    if (names_held && notice_) {
      replies.push_back(pn::relay_notice(*notice_));
      notice_.reset();
    }
    replies.push_back(pn::relay_eose(req.subscription_id));
    return replies;
  }

  const std::vector<platform::nostr::Event> events_;
  mutable std::mutex mu_;
  std::set<platform::nostr::EventId> held_;       // guarded by mu_
  std::set<platform::nostr::EventId> deferred_;   // guarded by mu_
  std::map<platform::nostr::EventId, int> asked_;  // guarded by mu_
  int negentropy_sessions_ = 0;                    // guarded by mu_
  std::optional<std::string> notice_;              // guarded by mu_
  boost::asio::io_context io_;
  std::optional<fake_relay::TestServer> server_;
  std::thread thread_;
};

}  // namespace vesk::testing
