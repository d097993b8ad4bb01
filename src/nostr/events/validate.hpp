#pragma once
// The admission tests the write policy applies to repository events before
// anything else looks at them.
#include <expected>
#include <string>
#include <string_view>

#include "platform/nostr/event.hpp"

namespace vesk::config {
struct Config;
}

namespace vesk::nostr::events {

// Why an announcement was admitted: it lists this service (and passes the
// repository whitelist), or the archive rules take it.
enum class AnnouncementRoute { ListsService, Archive };

std::expected<void, std::string> validate_identifier(std::string_view identifier);
std::expected<void, std::string> validate_state(const platform::nostr::Event& event);
std::expected<AnnouncementRoute, std::string> validate_announcement(const platform::nostr::Event& event,
                                                                    const config::Config& config);

}  // namespace vesk::nostr::events
