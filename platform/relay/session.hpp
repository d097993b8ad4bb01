#pragma once
// One client session: reads client messages from its transport, answers
// them in order, and feeds live events to its subscriptions.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "platform/relay/error.hpp"
#include "platform/relay/limits.hpp"
#include "platform/relay/session_sink.hpp"
#include "platform/relay/subscription_index.hpp"
#include "platform/relay/transport.hpp"

namespace platform::relay {

class Relay;
class NegentropySessions;
class EventPipeline;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Relay> relay, std::unique_ptr<MessageTransport> transport,
          asio::ip::tcp::endpoint client, std::uint64_t id, SessionOrigin origin = SessionOrigin::Client);
  ~Session();

  // Runs on the transport's executor until the connection ends.
  asio::awaitable<RelayResult<void>> run();

 private:
  asio::awaitable<void> handle_text(std::string_view text);
  asio::awaitable<void> handle_event(const boost::json::array& msg, std::size_t bytes);
  asio::awaitable<void> handle_req(const boost::json::array& msg);
  asio::awaitable<void> handle_count(const boost::json::array& msg);
  void handle_close(const boost::json::array& msg);
  asio::awaitable<void> handle_neg_open(const boost::json::array& msg);
  void handle_neg_msg(const boost::json::array& msg);
  void handle_neg_close(const boost::json::array& msg);
  void handle_auth(const boost::json::array& msg);

  bool take_event_token();
  void send(std::string text);
  void end_subscriptions();

  std::shared_ptr<Relay> relay_;
  std::unique_ptr<MessageTransport> transport_;
  asio::ip::tcp::endpoint client_;
  std::uint64_t id_;
  SessionOrigin origin_;
  std::shared_ptr<SessionSink> sink_;
  std::shared_ptr<EventPipeline> events_;
  // Only the session's own task touches these.
  std::map<std::string, std::shared_ptr<LiveSubscription>> subscriptions_;
  std::unique_ptr<NegentropySessions> negentropy_;
  double event_tokens_ = 0;
  std::chrono::steady_clock::time_point tokens_at_;
};

}  // namespace platform::relay
