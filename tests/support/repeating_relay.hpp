#pragma once
// A loopback relay that never stops sending the same events: each REQ gets
// all of its events (whatever the filters ask) and an end of stored events,
// and while repetition is on, every open subscription gets them all again at
// each interval, as a misbehaving or hostile relay a server syncs from
// might. It speaks no NIP-77 (NEG-OPEN is answered "unsupported"), so a
// client falls back to REQ. It counts the REQs and the copies it sent.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/nostr/message.hpp"
#include "support/fake_relay.hpp"

namespace vesk::testing {

class RepeatingRelay {
 public:
  // Serves nothing until given events (which may name its URL).
  explicit RepeatingRelay(std::chrono::milliseconds interval) : interval_(interval) {
    server_.emplace(io_.get_executor(),
                    [this](std::shared_ptr<fake_relay::ServerConn> conn) { return serve(std::move(conn)); });
    thread_ = std::thread([this] { io_.run(); });
  }
  RepeatingRelay(const RepeatingRelay&) = delete;
  RepeatingRelay& operator=(const RepeatingRelay&) = delete;
  ~RepeatingRelay() {
    repeating_ = false;
    server_->stop();
    io_.stop();
    thread_.join();
  }

  std::string url() const { return server_->url(); }
  void set_events(std::vector<platform::nostr::Event> events) {
    std::lock_guard lk(mu_);
    events_ = std::move(events);
  }
  void repeat(bool on) { repeating_ = on; }
  int reqs() const { return reqs_.load(); }
  // Events sent again by repetition, over every subscription.
  int copies() const { return copies_.load(); }

 private:
  // One connection: its open subscriptions and what waits to be written.
  // Every coroutine of a connection runs on the relay's one thread.
  struct Session {
    std::shared_ptr<fake_relay::ServerConn> conn;
    boost::asio::any_io_executor conn_executor;
    std::set<std::string> open;
    std::deque<std::string> out;
    bool writing = false;
    bool closed = false;
  };

  // Queues `text`; a single writer drains the queue, so writes never overlap.
  static void send(const std::shared_ptr<Session>& s, std::string text) {
    s->out.push_back(std::move(text));
    if (s->writing) return;
    s->writing = true;
    auto drain = [s]() -> boost::asio::awaitable<void> {
      while (!s->out.empty() && !s->closed) {
        std::string next = std::move(s->out.front());
        s->out.pop_front();
        if (!co_await s->conn->write(std::move(next))) s->closed = true;
      }
      s->writing = false;
    };
    boost::asio::co_spawn(s->conn_executor, std::move(drain), boost::asio::detached);
  }

  boost::asio::awaitable<void> repeat_loop(std::shared_ptr<Session> s) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!s->closed) {
      timer.expires_after(interval_);
      co_await timer.async_wait(boost::asio::use_awaitable);
      if (!repeating_) continue;
      const auto events = current();
      for (const auto& sub : s->open)
        for (const auto& event : events) {
          send(s, platform::nostr::relay_event(sub, event));
          ++copies_;
        }
    }
  }

  boost::asio::awaitable<void> serve(std::shared_ptr<fake_relay::ServerConn> conn) {
    namespace pn = platform::nostr;
    auto s = std::make_shared<Session>();
    s->conn = conn;
    s->conn_executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(s->conn_executor, repeat_loop(s), boost::asio::detached);
    for (;;) {
      auto text = co_await conn->read();
      if (!text) break;
      auto message = pn::parse_client_message(*text);
      if (!message) continue;
      if (const auto* req = std::get_if<pn::ClientReq>(&*message)) {
        ++reqs_;
        s->open.insert(req->subscription_id);
        for (const auto& event : current()) send(s, pn::relay_event(req->subscription_id, event));
        send(s, pn::relay_eose(req->subscription_id));
      } else if (const auto* close = std::get_if<pn::ClientClose>(&*message)) {
        s->open.erase(close->subscription_id);
      } else if (const auto* open = std::get_if<pn::ClientNegOpen>(&*message)) {
        send(s, pn::relay_neg_err(open->subscription_id, "unsupported: negentropy is not supported here"));
      }
    }
    s->closed = true;
  }

  std::vector<platform::nostr::Event> current() const {
    std::lock_guard lk(mu_);
    return events_;
  }

  mutable std::mutex mu_;
  std::vector<platform::nostr::Event> events_;  // guarded by mu_
  const std::chrono::milliseconds interval_;
  std::atomic<bool> repeating_{true};
  std::atomic<int> reqs_{0};
  std::atomic<int> copies_{0};
  boost::asio::io_context io_;
  std::optional<fake_relay::TestServer> server_;
  std::thread thread_;
};

}  // namespace vesk::testing
