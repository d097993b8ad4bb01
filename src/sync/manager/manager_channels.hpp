#pragma once
// The notification channels of the sync manager's loop: what sessions,
// connect attempts, history jobs, discovery queries and the self-subscriber
// report, and the senders that wake the loop on every item they hand over.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async/broadcast.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/notify.hpp"
#include "platform/nostr/event.hpp"
#include "src/sync/connection/relay_connection_types.hpp"
#include "src/sync/planning/algorithms.hpp"

namespace vesk::sync {

struct DisconnectNotification {
  std::string relay_url;
};

struct EoseNotification {
  std::string relay_url;
  std::string subscription_id;
};

struct ConnectAttemptResult {
  std::string relay_key;
  std::uint64_t token = 0;
  ConnectAttemptOutcome outcome;
};

struct HistoryResult {
  std::string relay_key;
  std::string subscription_id;
  std::optional<std::string> error;
  std::uint64_t batch_id = 0;
};

// The fetched events, or the error text of a failed query.
using FetchedEvents = std::variant<std::vector<platform::nostr::Event>, std::string>;

struct Nip65DiscoveryResult {
  std::string relay;
  std::vector<platform::nostr::PublicKey> authors;
  FetchedEvents events;
};

struct MailboxProbeResult {
  std::string relay;
  std::size_t filter_index = 0;
  std::size_t filter_count = 0;
  FetchedEvents events;
};

// The shutdown broadcast carries no payload.
struct ShutdownSignal {};

// A channel sender that wakes the loop after each item it hands over, and
// when it goes away (so a closing channel is noticed too). The loop polls
// its channels in a fixed order and waits only on this wake-up, which never
// loses an item the way racing several receives would.
template <class T>
class LoopSender {
 public:
  LoopSender(platform::async::Sender<T> tx, std::shared_ptr<platform::async::Notify> wake)
      : tx_(std::move(tx)), wake_(std::move(wake)) {}
  LoopSender(const LoopSender&) = default;
  LoopSender(LoopSender&& o) noexcept : tx_(std::move(o.tx_)), wake_(std::move(o.wake_)) { o.tx_.reset(); }
  LoopSender& operator=(LoopSender o) noexcept {
    std::swap(tx_, o.tx_);
    std::swap(wake_, o.wake_);
    return *this;
  }
  ~LoopSender() {
    tx_.reset();
    if (wake_) wake_->notify_one();
  }

  // Waits while the channel is full; fails (ErrorKind::Closed) once the loop
  // is gone.
  boost::asio::awaitable<platform::Result<void>> send(T value) const {
    auto sent = co_await tx_->send(std::move(value));
    if (sent) wake_->notify_one();
    co_return sent;
  }
  platform::Result<void> try_send(T&& value) const {
    auto sent = tx_->try_send(std::move(value));
    if (sent) wake_->notify_one();
    return sent;
  }
  bool is_closed() const { return tx_->is_closed(); }

 private:
  std::optional<platform::async::Sender<T>> tx_;
  std::shared_ptr<platform::async::Notify> wake_;
};

inline constexpr std::size_t kAddFiltersCapacity = 100;
inline constexpr std::size_t kDisconnectCapacity = 100;
inline constexpr std::size_t kEoseCapacity = 1000;
inline constexpr std::size_t kClosedCapacity = 1000;
inline constexpr std::size_t kConnectResultCapacity = 8;
inline constexpr std::size_t kHistoryResultCapacity = 8;
inline constexpr std::size_t kNip65ResultCapacity = 1;
inline constexpr std::size_t kMailboxProbeCapacity = 1;
inline constexpr std::size_t kShutdownCapacity = 1;

// Every receiving end of the loop, with the wake-up its senders pulse.
struct SyncReceivers {
  std::shared_ptr<platform::async::Notify> wake;
  platform::async::Receiver<AddFilters> add_filters;
  platform::async::Receiver<DisconnectNotification> disconnect;
  platform::async::Receiver<EoseNotification> eose;
  platform::async::Receiver<SubscriptionClosedNotification> closed;
  platform::async::Receiver<ConnectAttemptResult> connect_result;
  platform::async::Receiver<HistoryResult> history_result;
  platform::async::Receiver<Nip65DiscoveryResult> nip65_result;
  platform::async::Receiver<MailboxProbeResult> mailbox_probe;
};

struct SyncSenders {
  LoopSender<AddFilters> add_filters;
  LoopSender<DisconnectNotification> disconnect;
  LoopSender<EoseNotification> eose;
  LoopSender<SubscriptionClosedNotification> closed;
  LoopSender<ConnectAttemptResult> connect_result;
  LoopSender<HistoryResult> history_result;
  LoopSender<Nip65DiscoveryResult> nip65_result;
  LoopSender<MailboxProbeResult> mailbox_probe;
};

// The eight channels with their fixed capacities, created in this order:
// AddFilters, disconnects, end of stored events, closures, connect results,
// history results, NIP-65 results, mailbox-probe results.
std::pair<SyncSenders, SyncReceivers> make_sync_channels();

}  // namespace vesk::sync
