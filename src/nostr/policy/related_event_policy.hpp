#pragma once
// Related events (patches, issues, replies, comments, anything not routed
// elsewhere) are admitted only when tied to something already stored here.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "corvex/corvex.hpp"
#include "corvex/known_events.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/tags.hpp"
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
  // When `database` is a KnownEvents, what it knows to be stored is asked
  // before the store is read, and what a read finds is remembered there.
  explicit RelatedEventPolicy(corvex::SharedCorvex database);

  static EventReferences extract_reference_tags(const platform::nostr::Event& event);
  // The same references, appended to `into`: callers reading many events
  // keep one pair of lists rather than a pair per event.
  static void append_reference_tags(const platform::nostr::Event& event, EventReferences& into);

  // `label` names the event in messages: "Event" or "PR".
  boost::asio::awaitable<platform::relay::PolicyResult> handle(const platform::nostr::Event& event,
                                                               std::string label) const;
  // True when one of the event's own references is stored and stays so
  // whatever the session's earlier events not stored yet (`earlier`) store:
  // an address, a regular event by its id, or a replaceable or addressable
  // version by its id that none of them can take out. False says nothing
  // (nothing is logged but an acceptance).
  boost::asio::awaitable<bool> references_stored(const platform::nostr::Event& event, std::string label,
                                                 const platform::relay::PendingSaves& earlier) const;
  // The same, from what the store is known to hold, without a read (it
  // keeps only addresses and regular ids).
  bool references_known(const platform::nostr::Event& event, const std::string& label) const;

 private:
  struct Lookup {
    enum Outcome { Found, NotFound, Failed } outcome = NotFound;
    std::string error;  // of a failed read
  };
  // Memory first, then one read per coordinate and one for all ids, then
  // the stored events that reference this one. `ahead` (the session's
  // earlier events not stored yet; none: judged in order): only what those
  // can not take out counts, and there are no reverse reads (an event none
  // of its own references admits is judged in order anyway, where they are
  // made once).
  boost::asio::awaitable<Lookup> look_up(const platform::nostr::Event& event, const EventReferences& refs,
                                         const std::string& label,
                                         const platform::relay::PendingSaves* ahead) const;
  // The memory step: true (and the acceptance logged) when a reference is
  // known to be stored.
  bool known_in(const platform::nostr::Event& event, const EventReferences& refs,
                const std::vector<std::pair<const std::string*, platform::nostr::Coordinate>>& coordinates,
                const std::string& label) const;
  static std::vector<std::pair<const std::string*, platform::nostr::Coordinate>> coordinates_of(
      const EventReferences& refs);

  corvex::SharedCorvex database_;
  std::shared_ptr<corvex::KnownEvents> known_;  // null when the store is not one
};

}  // namespace vesk::nostr::policy
