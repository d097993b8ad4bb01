#pragma once
// The relay-to-client messages of NIP-01, NIP-45 and NIP-77 as JSON text.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/nostr/event.hpp"

namespace platform::relay::messages {

std::string json_string(std::string_view text);
// "prefix: message", or the message alone when there is no prefix.
std::string machine_readable(std::string_view prefix, std::string_view message);

std::string event(std::string_view subscription_id, const nostr::Event& event);
// `["EVENT","<id>",`: made once for the many events of one answer, each then
// completed by event_after().
std::string event_prefix(std::string_view subscription_id);
std::string event_after(std::string_view prefix, const nostr::Event& event);
// The same with the event already serialised (one serialisation for many
// subscribers).
std::string event_json(std::string_view subscription_id, std::string_view event_json);
std::string ok(const nostr::EventId& id, bool accepted, std::string_view message);
std::string ok_hex(std::string_view id_hex, bool accepted, std::string_view message);
std::string eose(std::string_view subscription_id);
std::string closed(std::string_view subscription_id, std::string_view message);
std::string notice(std::string_view message);
std::string count(std::string_view subscription_id, std::uint64_t n);
std::string neg_msg(std::string_view subscription_id, std::string_view hex_message);
std::string neg_err(std::string_view subscription_id, std::string_view message);

}  // namespace platform::relay::messages
