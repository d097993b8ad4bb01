#pragma once
// How the lifecycle stores read their metadata events: a tag's value and the
// decimal numbers carried in tags.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/nostr/event.hpp"

namespace vesk::nostr::lifecycle {

// The second element of the first tag that has at least two elements and is
// named `name`; shorter tags of that name are passed over.
std::optional<std::string_view> tag_value(const platform::nostr::Event& event, std::string_view name);

// An unsigned 64-bit decimal: one optional leading "+", then at least one
// digit and nothing else, within range.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace vesk::nostr::lifecycle
