#pragma once
// One relay of the pool: its connection, its subscriptions and the streams
// of what it says. A Relay is handed out as a shared handle; every operation
// may be called from any task. The command path (connect, REQ, CLOSE, EVENT,
// AUTH) goes straight to the connection's writer and never waits for anyone
// to read notifications; every send and every wait for an answer is bounded
// by a time limit.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/negentropy/client.hpp"
#include "platform/negentropy/item.hpp"
#include "platform/pool/authenticator.hpp"
#include "platform/pool/notification.hpp"
#include "platform/pool/options.hpp"
#include "platform/pool/status.hpp"
#include "platform/pool/transport.hpp"
#include "platform/pool/url.hpp"
#include "platform/pool/wire.hpp"

namespace platform::pool {

struct OkReply {
  bool accepted = false;
  std::string message;  // the relay's text, "prefix: message" by convention
};

// Stored events of one subscription until the relay's EOSE. Dropping the
// stream before its end closes the subscription at the relay.
class EventStream {
 public:
  using Item = Result<std::shared_ptr<const pn::Event>>;
  using Queue = detail::Queue<Item>;

  EventStream(EventStream&&) noexcept = default;
  EventStream& operator=(EventStream&&) noexcept = default;
  ~EventStream();

  const std::string& subscription_id() const { return id_; }
  // The next event; nullopt after EOSE; an error when the relay closed the
  // subscription, the session ended or the stream overflowed.
  asio::awaitable<Result<std::optional<std::shared_ptr<const pn::Event>>>> next();
  asio::awaitable<Result<std::optional<std::shared_ptr<const pn::Event>>>> next_until(
      detail::Clock::time_point deadline);
  // As next() without waiting: nullopt when nothing can be read yet.
  std::optional<Result<std::optional<std::shared_ptr<const pn::Event>>>> try_next();
  // `waker` is notified whenever something can be read (see Queue).
  void set_waker(std::shared_ptr<detail::Signal> waker) { q_->set_waker(std::move(waker)); }

 private:
  friend class Relay;
  EventStream(std::weak_ptr<class Relay> relay, std::string id, std::shared_ptr<Queue> q)
      : relay_(std::move(relay)), id_(std::move(id)), q_(std::move(q)) {}
  std::weak_ptr<class Relay> relay_;
  std::string id_;
  std::shared_ptr<Queue> q_;
  bool finished_ = false;
};

struct NegentropyOptions {
  // Waiting for each reply of the relay.
  Duration round_timeout = std::chrono::seconds(10);
  // Longest message we send, in hex characters (0: no limit).
  std::size_t frame_size_limit = 0;
};

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  struct Parts {
    std::string url;  // exactly as added
    WsUrl parsed;
    RelayOptions options;
    std::shared_ptr<Transport> transport;
    std::shared_ptr<Authenticator> authenticator;  // may be null
    std::shared_ptr<NotificationHub> client_hub;   // the client's streams, may be null
    asio::any_io_executor executor;
  };
  static std::shared_ptr<Relay> create(Parts parts);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  const std::string& url() const { return url_; }
  const RelayOptions& options() const { return options_; }
  RelayStatus status() const;
  bool is_connected() const { return status() == RelayStatus::Connected; }
  // The reason the last session ended or the last attempt failed.
  std::optional<std::string> last_error() const;
  // Whether NIP-42 authentication succeeded in the current session.
  bool is_authenticated() const;

  // An independent stream of every later notification of this relay.
  NotificationStream notifications();
  // The same with a buffer limit of the caller's choosing.
  NotificationStream notifications(StreamLimits limits) { return hub_.subscribe(limits.queue_limits()); }

  // Connects unless connected; joins an attempt already running. Fails with
  // the transport's error text.
  asio::awaitable<Result<void>> connect(std::optional<Duration> timeout = std::nullopt);
  // Ends the session (close handshake, bounded) and reports Terminated.
  asio::awaitable<void> disconnect();

  // Sends one client message as it is. A REQ sent this way is tracked like
  // subscribe(); a CLOSE forgets its subscription.
  // (Not a coroutine: the message is written out before anything is awaited.)
  asio::awaitable<Result<void>> send_msg(const ClientMessage& message);

  // Sends REQ. Without an id a random one is chosen; an id in use is
  // replaced (as the relay does). Returns the id.
  asio::awaitable<Result<std::string>> subscribe(std::vector<pn::Filter> filters,
                                                 std::optional<std::string> id = std::nullopt,
                                                 std::optional<AutoCloseOptions> auto_close = std::nullopt);
  // Forgets the subscription and sends CLOSE when connected. An id that is
  // not tracked succeeds without sending anything.
  asio::awaitable<Result<void>> unsubscribe(std::string id);
  asio::awaitable<Result<void>> unsubscribe_all();
  bool has_subscription(const std::string& id) const;
  std::vector<std::string> subscription_ids() const;

  // Sends EVENT and waits for the relay's OK within the time limit.
  asio::awaitable<Result<OkReply>> send_event(pn::Event event, Duration timeout);

  // Sends REQ with the id and streams the stored events until EOSE.
  asio::awaitable<Result<EventStream>> stream_events(std::vector<pn::Filter> filters,
                                                     std::optional<std::string> id = std::nullopt);
  // Collects the stored events until EOSE (each event once, newest first),
  // failing when the time limit passes first.
  asio::awaitable<Result<std::vector<pn::Event>>> fetch_events(std::vector<pn::Filter> filters, Duration timeout);

  // NIP-77: compares the relay's set for the filter with `inventory` and
  // reports the ids only we have and the ids only the relay has. Nothing is
  // transferred (a dry run). A NEG-ERR, or a NOTICE about negentropy while a
  // reply is awaited, fails with the relay's text.
  asio::awaitable<Result<platform::negentropy::Summary>> reconcile(pn::Filter filter,
                                                                   std::vector<platform::negentropy::Item> inventory,
                                                                   NegentropyOptions options = {});

  // Ends the relay for good: the session is closed, its streams end.
  asio::awaitable<void> remove(RelayStatus final_status);
  // Aborts the session at once without waiting (for destructors).
  void abandon();
  // Forgets a stream's subscription and sends CLOSE (EventStream's destructor).
  void close_stream_early(const std::string& id);

 private:
  struct Session;
  struct Subscription;
  using Outgoing = std::pair<WsMessage, std::shared_ptr<detail::Slot<Result<void>>>>;

  explicit Relay(Parts parts);

  void set_status(RelayStatus s, bool publish = true);
  void publish(Notification::Event ev);
  void publish_value(decltype(Notification::value) v);

  asio::awaitable<Result<void>> connect_now(Duration timeout);
  asio::awaitable<void> remove_or_disconnect(RelayStatus final_status, bool removing);
  asio::awaitable<Result<OkReply>> exchange_ok(std::shared_ptr<Session> s, std::string text,
                                               std::string event_id, Duration timeout);
  asio::awaitable<Result<void>> send_text_now(std::string text);
  void drop_ok_waiter(const std::string& event_id, const std::shared_ptr<detail::Slot<Result<OkReply>>>& slot);
  asio::awaitable<void> reader_loop(std::shared_ptr<Session> s);
  asio::awaitable<void> writer_loop(std::shared_ptr<Session> s);
  void end_session(const std::shared_ptr<Session>& s, std::string reason);
  std::shared_ptr<Session> current_session() const;
  // Queues text on the session and waits until it was written.
  asio::awaitable<Result<void>> send_text(std::shared_ptr<Session> s, std::string text);
  void send_text_detached(std::string text);

  void handle(const std::shared_ptr<Session>& s, RelayMessage message);
  void handle_event(RelayEvent ev);
  void handle_eose(const RelayEose& m);
  void handle_closed(const std::shared_ptr<Session>& s, const RelayClosed& m);
  void handle_ok(const RelayOk& m);
  void fail_negentropy(const std::string& subscription_id, std::string reason);
  asio::awaitable<Result<std::string>> negentropy_round(std::shared_ptr<Session> s, std::string id, std::string text,
                                                        Duration timeout);
  asio::awaitable<void> answer_auth(std::shared_ptr<Session> s, std::string challenge);
  asio::awaitable<void> resend_after_auth(std::shared_ptr<Session> s, std::vector<std::string> ids);
  asio::awaitable<void> auto_close_after(std::string id, std::uint64_t token, Duration after, bool idle);
  void forget_subscription(const std::string& id, std::optional<std::string> collector_error);
  std::uint64_t track_subscription(const std::string& id, std::vector<pn::Filter> filters,
                                   std::optional<AutoCloseOptions> auto_close,
                                   std::shared_ptr<EventStream::Queue> collector = nullptr);
  void untrack_if(const std::string& id, std::uint64_t token);

  const std::string url_;
  const WsUrl parsed_;
  const RelayOptions options_;
  const std::shared_ptr<Transport> transport_;
  const std::shared_ptr<Authenticator> authenticator_;
  const std::shared_ptr<NotificationHub> client_hub_;
  const asio::any_io_executor ex_;
  NotificationHub hub_;

  mutable std::mutex mu_;
  RelayStatus status_ = RelayStatus::Initialized;      // guarded by mu_
  std::optional<std::string> last_error_;              // guarded by mu_
  std::shared_ptr<Session> session_;                   // guarded by mu_
  bool connecting_ = false;                            // guarded by mu_
  std::optional<RelayStatus> cancel_connect_;          // guarded by mu_
  bool removed_ = false;                               // guarded by mu_
  bool authenticated_ = false;                         // guarded by mu_
  std::map<std::string, std::shared_ptr<Subscription>> subscriptions_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<EventStream::Queue>> collectors_;  // guarded by mu_
  std::multimap<std::string, std::shared_ptr<detail::Slot<Result<OkReply>>>> ok_waiters_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<detail::Slot<Result<std::string>>>> neg_waiters_;  // guarded by mu_
  std::uint64_t next_token_ = 1;                       // guarded by mu_
  std::uint64_t next_session_ = 1;                     // guarded by mu_
};

}  // namespace platform::pool
