#pragma once
// A scripted relay inside the test process, reached through an in-memory
// pipe instead of a socket: it records every REQ and CLOSE, keeps the set
// of subscriptions open at it (and the most that were ever open at once),
// and answers each REQ as the test's script says: end of stored events at
// once (the default), nothing at all, or a CLOSED with a given text. Light
// to compile; for relays on a real socket see fake_relay.hpp.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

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

  asio::awaitable<void> serve(std::shared_ptr<pr::MessageTransport> end) {
    {
      std::lock_guard lk(mu_);
      ++sessions_;
      open_.clear();
    }
    for (;;) {
      auto read = co_await end->read();
      if (!read || !*read) co_return;
      auto msg = pn::parse_client_message((*read)->data);
      if (!msg) continue;
      std::vector<std::string> replies;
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
      } else if (auto* close = std::get_if<pn::ClientClose>(&*msg)) {
        std::lock_guard lk(mu_);
        closes_.push_back(close->subscription_id);
        open_.erase(close->subscription_id);
      }
      for (auto& r : replies) {
        pr::Message out;
        out.data = std::move(r);
        auto written = co_await end->write(std::move(out));
        if (!written) co_return;
      }
    }
  }

  mutable std::mutex mu_;
  ReqScript script_;                                // guarded by mu_
  std::function<void(const pn::ClientReq&)> seen_;  // guarded by mu_
  std::vector<pn::ClientReq> reqs_;                 // guarded by mu_
  std::vector<std::string> closes_;                 // guarded by mu_
  std::set<std::string> open_;                      // guarded by mu_
  std::size_t peak_ = 0;                            // guarded by mu_
  int sessions_ = 0;                                // guarded by mu_
};

}  // namespace scripted_relay
