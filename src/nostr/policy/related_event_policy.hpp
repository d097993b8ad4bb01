#pragma once
// Related events (patches, issues, replies, comments, anything not routed
// elsewhere) are admitted only when tied to something already stored here.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "corvex/corvex.hpp"
#include "platform/nostr/event.hpp"
#include "platform/relay/write_policy.hpp"

namespace vesk::nostr::policy {

// Prefix of an orphan refusal (and of a pull request refused for lack of a
// reference) and of a refusal after a failed database query.
inline constexpr std::string_view kOrphanPrefix = "restricted";
inline constexpr std::string_view kQueryFailedPrefix = "error";

struct EventReferences {
  std::vector<std::string> coordinates;  // "kind:pubkey:identifier" as written
  std::vector<platform::nostr::EventId> event_ids;
};

class RelatedEventPolicy {
 public:
  explicit RelatedEventPolicy(corvex::SharedCorvex database) : database_(std::move(database)) {}

  static EventReferences extract_reference_tags(const platform::nostr::Event& event);
  // The same references, appended to `into`: callers reading many events
  // keep one pair of lists rather than a pair per event.
  static void append_reference_tags(const platform::nostr::Event& event, EventReferences& into);

  // `label` names the event in messages: "Event" or "PR".
  boost::asio::awaitable<platform::relay::PolicyResult> handle(platform::nostr::Event event, std::string label) const;

 private:
  corvex::SharedCorvex database_;
};

}  // namespace vesk::nostr::policy
