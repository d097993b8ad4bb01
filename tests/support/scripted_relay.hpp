#pragma once
// A scripted relay inside the test process, reached through an in-memory
// pipe instead of a socket: it records every REQ and CLOSE, keeps the set
// of subscriptions open at it (and the most that were ever open at once),
// and answers each REQ as the test's script says: end of stored events at
// once (the default), nothing at all, or a CLOSED with a given text. NIP-77
// sessions are answered from a set of items (empty unless given) or by a
// script of their own, and counted until their NEG-CLOSE. A test can also
// send any message to every session, or drop them all. Light to compile;
// for relays on a real socket see fake_relay.hpp.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/async/channel.hpp"
#include "platform/negentropy/server_session.hpp"
#include "platform/nostr/message.hpp"
#include "platform/pool/in_process_transport.hpp"
#include "platform/relay/in_process_pipe.hpp"

namespace scripted_relay {

namespace asio = boost::asio;
namespace pn = platform::nostr;
namespace pp = platform::pool;
namespace pr = platform::relay;

// What the relay sends back for one REQ.
using ReqScript = std::function<std::vector<std::string>(const pn::ClientReq&)>;

inline std::vector<std::string> answer_eose(const pn::ClientReq& req) {
  return std::vector<std::string>(1, pn::relay_eose(req.subscription_id));
}
inline std::vector<std::string> stay_silent(const pn::ClientReq&) { return {}; }
inline ReqScript close_with(std::string text) {
  return [text](const pn::ClientReq& req) { return std::vector<std::string>(1, pn::relay_closed(req.subscription_id, text)); };
}

// What the relay sends back for one NEG-OPEN; nullopt: answer from the
// relay's items.
using NegScript = std::function<std::optional<std::vector<std::string>>(const pn::ClientNegOpen&)>;

class ScriptedRelay : public std::enable_shared_from_this<ScriptedRelay> {
 public:
  static std::shared_ptr<ScriptedRelay> create(ReqScript script = answer_eose) {
    return std::shared_ptr<ScriptedRelay>(new ScriptedRelay(std::move(script)));
  }

  // A transport whose every connect opens a new session with this relay.
  std::shared_ptr<pp::Transport> transport() { return std::make_shared<Transport>(shared_from_this()); }

  void set_script(ReqScript script) {
    std::lock_guard lk(mu_);
    script_ = std::move(script);
  }
  void set_neg_script(NegScript script) {
    std::lock_guard lk(mu_);
    neg_script_ = std::move(script);
  }
  // The set NIP-77 sessions reconcile against.
  void set_neg_items(std::vector<platform::negentropy::Item> items) {
    std::lock_guard lk(mu_);
    neg_items_ = std::move(items);
  }
  // How an AUTH is answered: accepted (the default) or refused with a text.
  void set_auth_answer(bool accept, std::string message = "") {
    std::lock_guard lk(mu_);
    auth_accept_ = accept;
    auth_message_ = std::move(message);
  }
  // Sends `text` to every open session.
  void push(std::string text) {
    std::vector<platform::async::Sender<std::string>> outs;
    {
      std::lock_guard lk(mu_);
      for (auto& [n, session] : live_) outs.push_back(session.out);
    }
    for (auto& out : outs) {
      auto sent = out.try_send(std::string(text));
      (void)sent;
    }
  }
  // Ends every open session without a close handshake.
  void drop_sessions() {
    std::vector<std::shared_ptr<pr::MessageTransport>> ends;
    {
      std::lock_guard lk(mu_);
      for (auto& [n, session] : live_) ends.push_back(session.end);
    }
    for (auto& end : ends) asio::post(end->executor(), [end] { end->abort(); });
  }
  // NIP-77 sessions opened and not closed yet, and every NEG-OPEN seen.
  std::set<std::string> open_neg() const {
    std::lock_guard lk(mu_);
    return open_neg_;
  }
  std::vector<pn::ClientNegOpen> neg_opens() const {
    std::lock_guard lk(mu_);
    return neg_opens_;
  }
  std::size_t peak_open_neg() const {
    std::lock_guard lk(mu_);
    return peak_neg_;
  }
  // Called with each REQ before it is recorded and answered (from the
  // relay's task). Reset it before the end of a test when it holds the
  // connection, which holds this relay.
  void on_req_seen(std::function<void(const pn::ClientReq&)> f) {
    std::lock_guard lk(mu_);
    seen_ = std::move(f);
  }

  std::vector<pn::ClientReq> reqs() const {
    std::lock_guard lk(mu_);
    return reqs_;
  }
  std::vector<std::string> closes() const {
    std::lock_guard lk(mu_);
    return closes_;
  }
  std::set<std::string> open() const {
    std::lock_guard lk(mu_);
    return open_;
  }
  std::size_t peak_open() const {
    std::lock_guard lk(mu_);
    return peak_;
  }
  int sessions() const {
    std::lock_guard lk(mu_);
    return sessions_;
  }

 private:
  explicit ScriptedRelay(ReqScript script) : script_(std::move(script)) {}

  struct Transport final : pp::Transport {
    explicit Transport(std::shared_ptr<ScriptedRelay> relay) : relay(std::move(relay)) {}
    bool support_ping() const override { return false; }
    asio::awaitable<platform::Result<std::unique_ptr<pp::WsConnection>>> connect(asio::any_io_executor ex,
                                                                                  const pp::WsUrl&,
                                                                                  const pp::ConnectOptions&) override {
      auto [client_end, relay_end] = pr::make_in_process_pair(ex);
      auto relay_ex = relay_end->executor();
      std::shared_ptr<pr::MessageTransport> end(std::move(relay_end));
      auto session = [r = relay, end]() -> asio::awaitable<void> { co_await r->serve(end); };
      asio::co_spawn(relay_ex, std::move(session), asio::detached);
      co_return pp::make_pipe_connection(std::move(client_end));
    }
    std::shared_ptr<ScriptedRelay> relay;
  };

  struct LiveSession {
    platform::async::Sender<std::string> out;
    std::shared_ptr<pr::MessageTransport> end;
  };

  // The one writer of a session: replies and pushed messages in order.
  static asio::awaitable<void> write_out(std::shared_ptr<pr::MessageTransport> end,
                                         platform::async::Receiver<std::string> in) {
    for (;;) {
      auto text = co_await in.recv();
      if (!text) co_return;
      pr::Message out;
      out.data = std::move(*text);
      auto written = co_await end->write(std::move(out));
      if (!written) co_return;
    }
  }

  std::vector<std::string> answer_neg(const pn::ClientMessage& msg,
                                      std::map<std::string, platform::negentropy::ServerSession>& neg) {
    namespace ng = platform::negentropy;
    std::vector<std::string> replies;
    if (auto* open = std::get_if<pn::ClientNegOpen>(&msg)) {
      NegScript script;
      std::vector<ng::Item> items;
      {
        std::lock_guard lk(mu_);
        neg_opens_.push_back(*open);
        open_neg_.insert(open->subscription_id);
        peak_neg_ = std::max(peak_neg_, open_neg_.size());
        script = neg_script_;
        items = neg_items_;
      }
      if (script) {
        if (auto scripted = script(*open)) return *scripted;
      }
      auto session = ng::ServerSession::open(std::move(items));
      if (!session) return replies;
      auto answer = session->answer(open->initial_message);
      if (answer) replies.push_back(pn::relay_neg_msg(open->subscription_id, *answer));
      neg.insert_or_assign(open->subscription_id, std::move(*session));
    } else if (auto* m = std::get_if<pn::ClientNegMsg>(&msg)) {
      auto it = neg.find(m->subscription_id);
      if (it == neg.end()) return replies;
      auto answer = it->second.answer(m->message);
      if (answer) replies.push_back(pn::relay_neg_msg(m->subscription_id, *answer));
    } else if (auto* close = std::get_if<pn::ClientNegClose>(&msg)) {
      neg.erase(close->subscription_id);
      std::lock_guard lk(mu_);
      open_neg_.erase(close->subscription_id);
    }
    return replies;
  }

  asio::awaitable<void> serve(std::shared_ptr<pr::MessageTransport> end) {
    auto [out, in] = platform::async::unbounded_channel<std::string>();
    int number = 0;
    {
      std::lock_guard lk(mu_);
      number = ++sessions_;
      open_.clear();
      open_neg_.clear();
      live_.insert_or_assign(number, LiveSession{out, end});
    }
    asio::co_spawn(end->executor(), write_out(end, std::move(in)), asio::detached);
    std::map<std::string, platform::negentropy::ServerSession> neg;
    for (;;) {
      auto read = co_await end->read();
      if (!read || !*read) break;
      auto msg = pn::parse_client_message((*read)->data);
      if (!msg) continue;
      std::vector<std::string> replies = answer_neg(*msg, neg);
      if (auto* req = std::get_if<pn::ClientReq>(&*msg)) {
        std::function<void(const pn::ClientReq&)> seen;
        ReqScript script;
        {
          std::lock_guard lk(mu_);
          seen = seen_;
          script = script_;
        }
        // Before the REQ is recorded, so what it saw is visible to a test
        // that waits for the record.
        if (seen) seen(*req);
        {
          std::lock_guard lk(mu_);
          reqs_.push_back(*req);
          open_.insert(req->subscription_id);
          peak_ = std::max(peak_, open_.size());
        }
        replies = script(*req);
        for (const auto& r : replies) {
          if (!r.starts_with("[\"CLOSED\"")) continue;
          std::lock_guard lk(mu_);
          open_.erase(req->subscription_id);
        }
      } else if (auto* auth = std::get_if<pn::ClientAuth>(&*msg)) {
        std::lock_guard lk(mu_);
        replies.push_back(pn::relay_ok(auth->event.id, auth_accept_, auth_message_));
      } else if (auto* close = std::get_if<pn::ClientClose>(&*msg)) {
        std::lock_guard lk(mu_);
        closes_.push_back(close->subscription_id);
        open_.erase(close->subscription_id);
      }
      for (auto& r : replies) {
        auto sent = out.try_send(std::move(r));
        (void)sent;
      }
    }
    std::lock_guard lk(mu_);
    live_.erase(number);
  }

  mutable std::mutex mu_;
  ReqScript script_;                                // guarded by mu_
  std::function<void(const pn::ClientReq&)> seen_;  // guarded by mu_
  std::vector<pn::ClientReq> reqs_;                 // guarded by mu_
  std::vector<std::string> closes_;                 // guarded by mu_
  std::set<std::string> open_;                      // guarded by mu_
  std::size_t peak_ = 0;                            // guarded by mu_
  int sessions_ = 0;                                // guarded by mu_
  NegScript neg_script_;                            // guarded by mu_
  std::vector<platform::negentropy::Item> neg_items_;  // guarded by mu_
  std::vector<pn::ClientNegOpen> neg_opens_;        // guarded by mu_
  std::set<std::string> open_neg_;                  // guarded by mu_
  std::size_t peak_neg_ = 0;                        // guarded by mu_
  std::map<int, LiveSession> live_;                 // guarded by mu_
  bool auth_accept_ = true;                         // guarded by mu_
  std::string auth_message_;                        // guarded by mu_
};

}  // namespace scripted_relay
