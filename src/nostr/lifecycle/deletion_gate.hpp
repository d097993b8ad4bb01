#pragma once
// The deletion gate as events stored outside the write policy see it: an
// event covered by a stored deletion or vanish request is not admitted.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/nostr/event.hpp"

namespace vesk::nostr::lifecycle {

class DeletionGate {
 public:
  virtual ~DeletionGate() = default;
  // True when the event may be stored, exactly as for an incoming event (the
  // gate may record the use of the matching deletion request).
  virtual boost::asio::awaitable<platform::Result<bool>> admits(const platform::nostr::Event& event) = 0;
  // Nothing when the ref refs/nostr/<id> of a pull request by `author` may
  // be written; otherwise why not, as the gate words it: a stored request
  // deleted the event (its author's deletion request naming the id, or, for
  // a `known` event, its author's request to vanish), or the look-up
  // failed. Counts as a use of that request, as the gate's refusals do.
  virtual boost::asio::awaitable<std::optional<std::string>> refuses_pull_request_ref(
      platform::nostr::EventId id, platform::nostr::PublicKey author, std::optional<platform::nostr::Event> known) = 0;
};

}  // namespace vesk::nostr::lifecycle
