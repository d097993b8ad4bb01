#pragma once
// Relay-protocol messages: client messages read, relay messages written, and
// the machine-readable prefixes of OK and CLOSED texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/filter.hpp"

namespace platform::nostr {

// Longest subscription id a client may use.
inline constexpr std::size_t kMaxSubscriptionIdLength = 64;

struct ClientEvent { Event event; };
struct ClientReq { std::string subscription_id; std::vector<Filter> filters; };
struct ClientCount { std::string subscription_id; std::vector<Filter> filters; };
struct ClientClose { std::string subscription_id; };
struct ClientAuth { Event event; };
// NIP-77: the initial message is hex text, kept as sent.
struct ClientNegOpen { std::string subscription_id; Filter filter; std::string initial_message; };
struct ClientNegMsg { std::string subscription_id; std::string message; };
struct ClientNegClose { std::string subscription_id; };

using ClientMessage = std::variant<ClientEvent, ClientReq, ClientCount, ClientClose, ClientAuth, ClientNegOpen,
                                   ClientNegMsg, ClientNegClose>;

// Reads one client message. Events are read but not verified. Errors name
// what is wrong ("unknown message type", "invalid filter: ...").
Result<ClientMessage> parse_client_message(std::string_view text);
// The event of an EVENT message, read from the text without building a
// document; nothing when the message is not one, or its event does not read
// that way (the caller then reads the message as a document, which gives
// the same event or says what is wrong).
std::optional<Event> read_event_message(std::string_view text);

// What can be recovered from a message that did not parse, so that the
// answer can name it: the type, the subscription id of REQ, COUNT, CLOSE and
// NEG-* messages, and the id of an EVENT or AUTH event.
struct ClientMessageHint {
  std::string type;
  std::optional<std::string> subscription_id;
  std::optional<EventId> event_id;
};
ClientMessageHint hint_client_message(std::string_view text);

// Writers of the client messages (for outbound connections and tests).
std::string client_event(const Event& e);
std::string client_req(std::string_view subscription_id, const std::vector<Filter>& filters);
std::string client_count(std::string_view subscription_id, const std::vector<Filter>& filters);
std::string client_close(std::string_view subscription_id);
std::string client_auth(const Event& e);
std::string client_neg_open(std::string_view subscription_id, const Filter& filter, std::string_view message_hex);
std::string client_neg_msg(std::string_view subscription_id, std::string_view message_hex);
std::string client_neg_close(std::string_view subscription_id);

// Writers of the relay messages.
std::string relay_event(std::string_view subscription_id, const Event& e);
// For an event already held as its compact JSON text (no second encoding).
std::string relay_event_json(std::string_view subscription_id, std::string_view event_json);
std::string relay_ok(const EventId& id, bool accepted, std::string_view message);
std::string relay_eose(std::string_view subscription_id);
std::string relay_closed(std::string_view subscription_id, std::string_view message);
std::string relay_notice(std::string_view message);
std::string relay_auth(std::string_view challenge);
std::string relay_count(std::string_view subscription_id, std::uint64_t count, std::optional<bool> approximate = {});
std::string relay_neg_msg(std::string_view subscription_id, std::string_view message_hex);
std::string relay_neg_err(std::string_view subscription_id, std::string_view reason);

// Relay messages as read by a client.
struct RelayEvent { std::string subscription_id; Event event; };
struct RelayOk { EventId event_id; bool accepted = false; std::string message; };
struct RelayEose { std::string subscription_id; };
struct RelayClosed { std::string subscription_id; std::string message; };
struct RelayNotice { std::string message; };
struct RelayAuth { std::string challenge; };
struct RelayCount { std::string subscription_id; std::uint64_t count = 0; std::optional<bool> approximate; };
struct RelayNegMsg { std::string subscription_id; std::string message; };
struct RelayNegErr { std::string subscription_id; std::string reason; };
using RelayMessage = std::variant<RelayEvent, RelayOk, RelayEose, RelayClosed, RelayNotice, RelayAuth, RelayCount,
                                  RelayNegMsg, RelayNegErr>;
Result<RelayMessage> parse_relay_message(std::string_view text);

// The machine-readable prefix of OK and CLOSED texts.
class MachineReadablePrefix {
 public:
  enum class Code { Duplicate, Pow, Blocked, RateLimited, Invalid, Error, Unsupported, AuthRequired, Restricted, Custom };

  static MachineReadablePrefix duplicate() { return MachineReadablePrefix(Code::Duplicate); }
  static MachineReadablePrefix pow() { return MachineReadablePrefix(Code::Pow); }
  static MachineReadablePrefix blocked() { return MachineReadablePrefix(Code::Blocked); }
  static MachineReadablePrefix rate_limited() { return MachineReadablePrefix(Code::RateLimited); }
  static MachineReadablePrefix invalid() { return MachineReadablePrefix(Code::Invalid); }
  static MachineReadablePrefix error() { return MachineReadablePrefix(Code::Error); }
  static MachineReadablePrefix unsupported() { return MachineReadablePrefix(Code::Unsupported); }
  static MachineReadablePrefix auth_required() { return MachineReadablePrefix(Code::AuthRequired); }
  static MachineReadablePrefix restricted() { return MachineReadablePrefix(Code::Restricted); }
  // Any other word; a standard word gives the standard prefix.
  static MachineReadablePrefix from_word(std::string_view word);

  Code code() const { return code_; }
  // "duplicate", "rate-limited", ..., or the custom word.
  std::string_view as_str() const;

  friend bool operator==(const MachineReadablePrefix&, const MachineReadablePrefix&) = default;

 private:
  explicit MachineReadablePrefix(Code c) : code_(c) {}
  Code code_;
  std::string custom_;
};

struct PrefixedMessage {
  std::optional<MachineReadablePrefix> prefix;
  std::string message;
  friend bool operator==(const PrefixedMessage&, const PrefixedMessage&) = default;
};

// "prefix: message".
std::string join_prefixed(const MachineReadablePrefix& prefix, std::string_view message);
// Splits "word: message" where word is non-empty and made of ASCII letters,
// digits, "-" and "_", and the colon ends the text or is followed by a
// space (which is dropped). Any other text has no prefix and is the whole
// message.
PrefixedMessage split_prefixed(std::string_view text);

}  // namespace platform::nostr
