#pragma once
// The values a relay connection hands to and takes from the sync manager:
// what a relay's information document tells us, the outcome of one
// connection attempt, the closure notices of its subscriptions, and the
// records of the subscription slots it holds.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/async/semaphore.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/filter.hpp"
#include "platform/nostr/types.hpp"

namespace vesk::sync {

// What a relay's information document says about its limits. Every field
// empty (and no private service) means nothing was learned.
struct RelayLimitHints {
  std::optional<std::uint32_t> max_subscriptions;  // positive only
  std::optional<std::uint32_t> max_filters;        // positive only
  // The most events the relay says it returns for one filter; positive only.
  std::optional<std::uint32_t> max_limit;
  std::optional<platform::nostr::PublicKey> relay_pubkey;
  // The relay runs a QUORL-08 private service.
  bool private_service = false;
  friend bool operator==(const RelayLimitHints&, const RelayLimitHints&) = default;
};

// The hints of an information document's text; default hints when it is
// not a relay-information document. Never fails.
RelayLimitHints parse_relay_limit_hints(std::string_view document);

// The outcome of one connection attempt.
struct ConnectAttemptOutcome {
  // Connected; the hints of the information document read after connecting.
  struct Connected {
    RelayLimitHints hints;
  };
  // The relay advertises a QUORL-08 private service; not connected.
  struct PrivateService {};
  struct Failed {
    std::string error;
  };
  std::variant<Connected, PrivateService, Failed> value;
};

// A subscription that ended without its end of stored events: closed by the
// relay, or by the local request watchdog.
struct SubscriptionClosedNotification {
  std::string relay_url;
  std::string subscription_id;
  std::string message;
  // The ledger generation of the subscription's session, when known.
  std::optional<std::uint64_t> generation;
  // Set only by the local watchdog; clear for a relay's CLOSED.
  bool request_timeout = false;
  // For a relay's CLOSED of one of the session's live subscriptions: how
  // many filters it had.
  std::optional<std::size_t> filter_count;
};

// Slots taken from one session's slot semaphore. Destroying it returns the
// slots to that semaphore, even after a newer session replaced it.
struct SessionPermit {
  platform::async::Semaphore::Permit permit;
  std::uint64_t generation = 0;
};

// A live subscription and the slot it holds.
struct HeldLiveSubscription {
  std::vector<platform::nostr::Filter> filters;
  SessionPermit permit;
};

// A live subscription as the tail planner sees it: its id and filters.
struct LiveGroup {
  std::string subscription_id;
  std::vector<platform::nostr::Filter> filters;
};

// The live subscriptions to close, in order, and the groups to open in
// their place. Both empty: nothing to do.
struct LiveTailReplacement {
  std::vector<LiveGroup> retired_groups;
  std::vector<std::vector<platform::nostr::Filter>> replacement_groups;
  bool empty() const { return retired_groups.empty() && replacement_groups.empty(); }
};

// The purpose of a transient request; the text form labels metrics and logs.
enum class TransientRequestClass : std::uint8_t {
  HistoricPage,
  PaginationPage,
  PaginationVerification,
  NegentropyHydration,
  NegentropyRetry,
  NegentropyFallback,
};

std::string_view transient_request_class_text(TransientRequestClass c);

// One open transient request; destroying it frees its three permits.
struct HeldTransientPermits {
  platform::async::Semaphore::Permit transient_permit;
  platform::async::Semaphore::Permit slot_permit;
  std::optional<platform::async::Semaphore::Permit> byte_limit_permit;
  std::uint64_t generation = 0;
  TransientRequestClass request_class = TransientRequestClass::HistoricPage;
  std::chrono::steady_clock::time_point opened_at;
  std::optional<std::chrono::steady_clock::time_point> last_event_at;
  std::uint64_t delivered_events = 0;
};

// One item of a session's stream from the event loop to the sync manager's
// event processor.
struct RelayEvent {
  struct Event {
    std::string subscription_id;
    std::chrono::steady_clock::time_point received_at;
    // Shared with the pool's other readers of the same notification.
    std::shared_ptr<const platform::nostr::Event> event;
  };
  struct Eose {
    std::string subscription_id;
    std::chrono::steady_clock::time_point received_at;
  };
  struct Notice {
    std::string message;
  };
  struct Closed {
    // Both present exactly when the subscription was one of this
    // connection's live subscriptions.
    std::optional<std::uint64_t> live_generation;
    std::optional<std::size_t> live_filter_count;
    std::string subscription_id;
    std::string message;
  };
  // For the session's owner; the event loop never sends it.
  struct Shutdown {};
  std::variant<Event, Eose, Notice, Closed, Shutdown> value;
};

// The capacity of a session's RelayEvent channel.
inline constexpr std::size_t RELAY_EVENT_CHANNEL_CAPACITY = 1000;

// The relay's answer to a negentropy round that failed.
enum class NegentropyFailureKind : std::uint8_t { Unsupported, Transient };

}  // namespace vesk::sync
