#pragma once
// The client side of the relay protocol on the wire: the messages the pool
// sends (EVENT, REQ, CLOSE, AUTH, COUNT, NEG-*) and the relay messages it
// reads (EVENT, OK, EOSE, CLOSED, NOTICE, AUTH, COUNT, NEG-MSG, NEG-ERR).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/filter.hpp"
#include "platform/nostr/message.hpp"

namespace platform::pool {

namespace pn = platform::nostr;

// ---- client to relay: the protocol layer's message types ----

using ClientMessage = pn::ClientMessage;
using ReqMessage = pn::ClientReq;
using CloseMessage = pn::ClientClose;
using EventMessage = pn::ClientEvent;
using AuthMessage = pn::ClientAuth;
using CountMessage = pn::ClientCount;
using NegOpenMessage = pn::ClientNegOpen;
using NegMsgMessage = pn::ClientNegMsg;
using NegCloseMessage = pn::ClientNegClose;

std::string to_json(const ClientMessage& message);
// "REQ", "CLOSE", ... for logs.
std::string_view message_name(const ClientMessage& message);

// ---- relay to client ----

struct RelayEvent {
  std::string subscription_id;
  std::shared_ptr<const pn::Event> event;
};
struct RelayOk {
  std::string event_id;  // as the relay wrote it
  bool accepted = false;
  std::string message;
};
struct RelayEose {
  std::string subscription_id;
};
struct RelayClosed {
  std::string subscription_id;
  std::string message;
};
struct RelayNotice {
  std::string message;
};
struct RelayAuth {
  std::string challenge;
};
struct RelayCount {
  std::string subscription_id;
  std::uint64_t count = 0;
};
struct RelayNegMsg {
  std::string subscription_id;
  std::string message;  // hex
};
struct RelayNegErr {
  std::string subscription_id;
  std::string message;
};

using RelayMessage = std::variant<RelayEvent, RelayOk, RelayEose, RelayClosed, RelayNotice, RelayAuth,
                                  RelayCount, RelayNegMsg, RelayNegErr>;

// Reads one relay message. A text that is not a JSON array headed by a
// string, or a known message with the wrong shape, is an error; a message
// type the pool does not know gives nullopt. EVENT payloads are read but not
// verified; an EVENT whose event object is unreadable fails with
// ErrorKind::InvalidInput (the envelope was fine), every other failure has
// ErrorKind::Protocol.
Result<std::optional<RelayMessage>> parse_relay_message(std::string_view text);

// Whether a CLOSED (or OK) text asks for NIP-42 authentication: "auth-required"
// or "authentication required" in any letter case.
bool is_auth_required_text(std::string_view message);

}  // namespace platform::pool
