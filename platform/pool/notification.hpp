#pragma once
// What a relay tells its listeners: events of a subscription, relay messages
// (EOSE, NOTICE, CLOSED, OK, AUTH, ...), status changes, the outcome of
// NIP-42 authentication and shutdown. Every caller gets its own stream with
// its own buffer; a slow reader only delays itself.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/pool/detail/queue.hpp"
#include "platform/pool/status.hpp"
#include "platform/pool/wire.hpp"

namespace platform::pool {

namespace asio = boost::asio;

struct Notification {
  struct Event {
    std::string subscription_id;
    std::shared_ptr<const pn::Event> event;
  };
  struct Message {
    RelayMessage message;  // never an EVENT: those come as Event
  };
  struct Status {
    RelayStatus status;
  };
  struct Authenticated {};
  struct AuthenticationFailed {
    std::string reason;
  };
  struct Shutdown {};

  std::string relay_url;  // the URL the relay was added with
  std::variant<Event, Message, Status, Authenticated, AuthenticationFailed, Shutdown> value;
};

class NotificationStream {
 public:
  using Queue = detail::Queue<Notification>;
  explicit NotificationStream(std::shared_ptr<Queue> q) : q_(std::move(q)) {}

  // The next notification, or nullopt at the end of the stream (the relay
  // was removed, the client shut down, or this reader fell too far behind).
  asio::awaitable<std::optional<Notification>> next() { return q_->pop(); }
  // As next(), failing with ErrorKind::Timeout when the deadline passes first.
  asio::awaitable<Result<std::optional<Notification>>> next_until(detail::Clock::time_point deadline);
  std::optional<Notification> try_next() { return q_->try_pop(); }
  // `waker` is notified whenever something can be read (see Queue).
  void set_waker(std::shared_ptr<detail::Signal> waker) { q_->set_waker(std::move(waker)); }
  // True once the stream has ended and nothing is left to read.
  bool ended() const { return q_->closed() && q_->empty(); }
  // True when the stream was ended because its reader fell behind.
  bool overflowed() const { return q_->overflowed(); }

 private:
  std::shared_ptr<Queue> q_;
};

// Fans notifications out to every open stream without ever waiting.
class NotificationHub {
 public:
  NotificationHub(asio::any_io_executor ex, detail::QueueLimits limits) : ex_(std::move(ex)), limits_(limits) {}
  ~NotificationHub();

  NotificationStream subscribe();
  NotificationStream subscribe(detail::QueueLimits limits);
  void publish(const Notification& n);
  // Ends every stream; streams opened later end at once.
  void close_all();

 private:
  asio::any_io_executor ex_;
  detail::QueueLimits limits_;
  std::mutex mu_;
  std::vector<std::weak_ptr<NotificationStream::Queue>> streams_;  // guarded by mu_
  bool closed_ = false;                                            // guarded by mu_
};

// Approximate memory of one queued notification, for the stream limits.
std::size_t notification_weight(const Notification& n);

}  // namespace platform::pool
