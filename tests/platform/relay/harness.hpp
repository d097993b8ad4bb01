#pragma once
// Runs a relay on the test's runtime and talks to it through in-process
// pipes, as the sync engine's self-subscription does.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "platform/async/runtime.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/relay/in_process_pipe.hpp"
#include "platform/relay/relay.hpp"
#include "tests/platform/relay/test_store.hpp"


// ASSERT_* returns, which a coroutine may not; this one co_returns.
#define CO_ASSERT(cond)                  \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (0)

namespace relay_test {

namespace asio = boost::asio;
namespace json = boost::json;
namespace pr = platform::relay;

class Client {
 public:
  explicit Client(std::unique_ptr<pr::MessageTransport> t) : t_(std::move(t)) {}

  asio::awaitable<void> send(std::string text) {
    pr::Message m{std::move(text), false, false};
    auto r = co_await t_->write(std::move(m));
    EXPECT_TRUE(r.has_value());
  }
  // The next message as a JSON array; an empty array when the connection
  // ended.
  asio::awaitable<json::array> recv() {
    auto m = co_await t_->read();
    if (!m || !*m) co_return json::array();
    co_return json::parse((*m)->data).as_array();
  }
  asio::awaitable<std::optional<pr::Message>> recv_raw() {
    auto m = co_await t_->read();
    if (!m) co_return std::nullopt;
    co_return *m;
  }
  asio::awaitable<void> close() { co_await t_->close(); }
  pr::MessageTransport& transport() { return *t_; }

 private:
  std::unique_ptr<pr::MessageTransport> t_;
};

inline std::string str(const json::value& v) { return std::string(v.as_string().c_str()); }

struct Harness {
  platform::async::Runtime rt{4};
  std::shared_ptr<TestStore> store = std::make_shared<TestStore>();
  std::shared_ptr<pr::WritePolicy> policy = std::make_shared<pr::AcceptAllPolicy>();
  std::shared_ptr<pr::Relay> relay;
  std::atomic<int> sessions_ended{0};
  std::vector<pr::RelayResult<void>> results;
  std::mutex results_mu;

  explicit Harness(pr::RelayLimits limits = {}, std::shared_ptr<pr::WritePolicy> p = nullptr) {
    if (p) policy = p;
    relay = pr::Relay::create(store, policy, limits);
  }

  // Opens a session; the relay side runs detached until the client goes.
  Client connect(unsigned short port = 40000, pr::SessionOrigin origin = pr::SessionOrigin::Client) {
    auto [client, server] = pr::make_in_process_pair(rt.executor());
    asio::co_spawn(
        rt.executor(),
        [this, s = std::move(server), port, origin]() mutable -> asio::awaitable<void> {
          auto r = co_await relay->serve(std::move(s),
                                         asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), origin);
          {
            std::lock_guard lock(results_mu);
            results.push_back(r);
          }
          ++sessions_ended;
        },
        asio::detached);
    return Client(std::move(client));
  }

  template <class F>
  void run(F f) {
    rt.block_on(f());
  }
};

inline pn::Event signed_event(const pn::Keys& keys, pn::Kind kind, std::string content = "hello",
                              pn::Tags tags = {}, pn::Timestamp t = 1700000000) {
  return *pn::EventBuilder(kind, std::move(content)).tags(std::move(tags)).created_at(t).sign(keys);
}

inline std::string event_msg(const pn::Event& e) { return "[\"EVENT\"," + e.to_json() + "]"; }

}  // namespace relay_test
