/*
 * Reads tag values as views into the event and parses decimals from text, answering nullopt for
 * absent or malformed input.
 */
#include "src/nostr/lifecycle/lifecycle_tags.hpp"

#include <charconv>

namespace vesk::nostr::lifecycle {

std::optional<std::string_view> tag_value(const platform::nostr::Event& event, std::string_view name) {
  for (const auto& tag : event.tags)
    if (tag.size() >= 2 && tag[0] == name) return std::string_view(tag[1]);
  return std::nullopt;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // from_chars takes no sign for unsigned types, so "++1" and "+-1" fail here.
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so "12x" leaves end short of the text;
  // 18446744073709551616 sets ec as out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace vesk::nostr::lifecycle
