// The running server against a scripted relay on loopback, its bootstrap
// relay, that ends the server's first subscription with a CLOSED: a policy
// refusal pauses the relay and is counted, a rate limit defers the live
// coverage until the health checker restores it; the connection stays
// either way.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/nostr/message.hpp"
#include "support/fake_relay.hpp"
#include "support/sync_rig.hpp"

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace pn = platform::nostr;
using vesk::testing::RigServer;

// Answers the first REQ with a CLOSED of the given text and every later
// one with its end of stored events; records the subscription ids.
class ClosingRelay {
 public:
  explicit ClosingRelay(std::string text) : text_(std::move(text)) {
    server_.emplace(io_.get_executor(), [this](std::shared_ptr<fake_relay::ServerConn> conn) { return serve(conn); });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ClosingRelay() {
    server_->stop();
    io_.stop();
    thread_.join();
  }
  std::string url() const { return server_->url(); }
  std::vector<std::string> reqs() const {
    std::lock_guard lk(mu_);
    return reqs_;
  }
  // Whether `n` REQs have arrived, waiting up to `timeout`: the server logs
  // a subscription once it is sent, a moment before this relay reads it.
  bool saw_reqs(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return arrived_.wait_for(lk, timeout, [&] { return reqs_.size() >= n; });
  }

 private:
  asio::awaitable<void> serve(std::shared_ptr<fake_relay::ServerConn> conn) {
    for (;;) {
      auto text = co_await conn->read();
      if (!text) co_return;
      boost::system::error_code ec;
      auto value = bj::parse(*text, ec);
      if (ec || !value.is_array()) continue;
      const auto& msg = value.as_array();
      if (msg.size() < 2 || !msg[0].is_string() || msg[0].as_string() != "REQ" || !msg[1].is_string()) continue;
      const std::string id(msg[1].as_string());
      bool first = false;
      {
        std::lock_guard lk(mu_);
        first = reqs_.empty();
        reqs_.push_back(id);
      }
      arrived_.notify_all();
      const std::string answer = first ? pn::relay_closed(id, text_) : pn::relay_eose(id);
      const bool written = co_await conn->write(answer);
      if (!written) co_return;
    }
  }

  std::string text_;
  asio::io_context io_;
  std::optional<fake_relay::TestServer> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> reqs_;  // guarded by mu_
  mutable std::condition_variable arrived_;  // a REQ joined reqs_
};

std::map<std::string, std::string> bootstrap(const ClosingRelay& relay) {
  return {{"VESK_SYNC_BOOTSTRAP_RELAY_URL", relay.url()}};
}

// The first output line holding `needle`, or empty.
std::string line_with(const std::string& output, const std::string& needle) {
  const auto at = output.find(needle);
  if (at == std::string::npos) return "";
  const auto start = output.rfind('\n', at);
  const auto end = output.find('\n', at);
  return output.substr(start == std::string::npos ? 0 : start + 1,
                       end == std::string::npos ? std::string::npos : end - (start == std::string::npos ? 0 : start + 1));
}

TEST(SubscriptionClosuresInTheServer, APolicyRefusalPausesTheRelayCountsItAndKeepsTheConnection) {
  ClosingRelay relay("restricted: members only");
  RigServer server;
  ASSERT_TRUE(server.start(bootstrap(relay))) << server.output();
  const std::string url = relay.url();

  ASSERT_TRUE(server.shows("First connection - initiating fresh_start relay=\"" + url + "\"")) << server.output();
  ASSERT_TRUE(server.shows("Relay policy refused subscription; preserving connection and deferring coverage probe relay=\"" +
                           url + "\""))
      << server.output();
  const std::string line =
      line_with(server.output(), "Relay policy refused subscription; preserving connection and deferring coverage probe");
  EXPECT_NE(line.find("category=\"restricted\""), std::string::npos) << line;
  EXPECT_NE(line.find("reason=\"restricted: members only\""), std::string::npos) << line;
  EXPECT_NE(line.find("retry_hours=24"), std::string::npos) << line;
  EXPECT_TRUE(server.metrics_show("vesk_sync_policy_refusals_total{relay=\"" + url + "\",category=\"restricted\"} 1"))
      << server.metrics();
  // Policy limited.
  EXPECT_TRUE(server.metrics_show("vesk_sync_relay_status{relay=\"" + url + "\"} 6")) << server.metrics();
  // Still connected: a closure never disconnects.
  EXPECT_TRUE(server.metrics_show("vesk_sync_relay_connected{relay=\"" + url + "\"} 2")) << server.metrics();
  EXPECT_EQ(server.process().child().count("Unexpected relay disconnect detected"), 0u) << server.output();
  EXPECT_EQ(server.process().child().count("Disconnect initiated, waiting for event loop termination"), 0u) << server.output();
  EXPECT_EQ(server.stop(), 0) << server.output();
}

TEST(SubscriptionClosuresInTheServer, ARateLimitedLiveSubscriptionIsRestoredOnceTheCooldownEnds) {
  ClosingRelay relay("rate-limited: slow down");
  RigServer server;
  ASSERT_TRUE(server.start(bootstrap(relay))) << server.output();
  const std::string url = relay.url();

  ASSERT_TRUE(server.shows("Rate-limited live subscription restoration deferred until cooldown relay=\"" + url + "\""))
      << server.output();
  EXPECT_TRUE(server.shows("Relay rate limited, pausing new subscriptions relay=\"" + url + "\"")) << server.output();
  // The first cooldown is about a minute; then the checker ends the pause
  // and asks for the complete live set again.
  ASSERT_TRUE(server.shows("Subscription pause expired; probing coverage relay=\"" + url + "\"", std::chrono::seconds(100)))
      << server.output();
  ASSERT_TRUE(server.shows("Restored complete live coverage after relay CLOSED relay=\"" + url + "\"")) << server.output();
  EXPECT_TRUE(relay.saw_reqs(2)) << relay.reqs().size() << " REQ(s)\n" << server.output();
  EXPECT_EQ(server.process().child().count("Unexpected relay disconnect detected"), 0u) << server.output();
  EXPECT_EQ(server.stop(), 0) << server.output();
}

}  // namespace
