#pragma once
// The answer to a copy of an event that purgatory already holds, the same
// for announcements, state and pull-request events: taken, and nothing
// about the held event changes (it is not added again and no fetch is
// queued for it), so a copy sent again and again costs one lookup.
#include <string>
#include <string_view>

#include "platform/base/log.hpp"
#include "platform/nostr/event.hpp"
#include "platform/relay/write_policy.hpp"

namespace vesk::nostr::policy {

// `what` names the kind in the log line: "state event", "PR event", ...
inline platform::relay::PolicyResult held_duplicate(std::string_view target, std::string_view what,
                                                    const platform::nostr::EventId& id) {
  VESK_LOG_DEBUG(target, "processed " + std::string(what) + " duplicate (already in purgatory): " + id.hex());
  return platform::relay::policy_duplicate("in purgatory");
}

}  // namespace vesk::nostr::policy
