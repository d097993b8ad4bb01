#include "platform/relay/relay_messages.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace platform::relay::messages {

std::string json_string(std::string_view text) {
  return boost::json::serialize(boost::json::value(boost::json::string_view(text.data(), text.size())));
}

std::string machine_readable(std::string_view prefix, std::string_view message) {
  if (prefix.empty()) return std::string(message);
  std::string out(prefix);
  out += ": ";
  out += message;
  return out;
}

std::string event_json(std::string_view subscription_id, std::string_view event_json) {
  std::string out;
  out.reserve(event_json.size() + subscription_id.size() + 16);
  out += "[\"EVENT\",";
  out += json_string(subscription_id);
  out += ',';
  out += event_json;
  out += ']';
  return out;
}

std::string event(std::string_view subscription_id, const nostr::Event& e) {
  return event_after(event_prefix(subscription_id), e);
}

std::string event_prefix(std::string_view subscription_id) {
  std::string out = "[\"EVENT\",";
  out += json_string(subscription_id);
  out += ',';
  return out;
}

std::string event_after(std::string_view prefix, const nostr::Event& e) {
  // Room for the event without escapes, counted without reading the
  // strings: a second pass over every string cost more than the rare
  // reallocation for escapes.
  std::size_t room = prefix.size() + 400 + e.content.size();
  for (const auto& tag : e.tags) {
    room += 3;
    for (const auto& s : tag) room += s.size() + 3;
  }
  std::string out;
  out.reserve(room);
  out += prefix;
  e.append_json(out);
  out += ']';
  return out;
}

std::string ok_hex(std::string_view id_hex, bool accepted, std::string_view message) {
  std::string out = "[\"OK\",";
  out += json_string(id_hex);
  out += accepted ? ",true," : ",false,";
  out += json_string(message);
  out += ']';
  return out;
}

std::string ok(const nostr::EventId& id, bool accepted, std::string_view message) {
  return ok_hex(id.hex(), accepted, message);
}

std::string eose(std::string_view subscription_id) { return "[\"EOSE\"," + json_string(subscription_id) + "]"; }

std::string closed(std::string_view subscription_id, std::string_view message) {
  return "[\"CLOSED\"," + json_string(subscription_id) + "," + json_string(message) + "]";
}

std::string notice(std::string_view message) { return "[\"NOTICE\"," + json_string(message) + "]"; }

std::string count(std::string_view subscription_id, std::uint64_t n) {
  return "[\"COUNT\"," + json_string(subscription_id) + ",{\"count\":" + std::to_string(n) + "}]";
}

std::string neg_msg(std::string_view subscription_id, std::string_view hex_message) {
  return "[\"NEG-MSG\"," + json_string(subscription_id) + "," + json_string(hex_message) + "]";
}

std::string neg_err(std::string_view subscription_id, std::string_view message) {
  return "[\"NEG-ERR\"," + json_string(subscription_id) + "," + json_string(message) + "]";
}

}  // namespace platform::relay::messages
