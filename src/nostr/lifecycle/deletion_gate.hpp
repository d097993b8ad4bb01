#pragma once
// The deletion gate as events stored outside the write policy see it: an
// event covered by a stored deletion or vanish request is not admitted.
#include <boost/asio/awaitable.hpp>

#include "platform/base/error.hpp"
#include "platform/nostr/event.hpp"

namespace vesk::nostr::lifecycle {

class DeletionGate {
 public:
  virtual ~DeletionGate() = default;
  // True when the event may be stored, exactly as for an incoming event (the
  // gate may record the use of the matching deletion request).
  virtual boost::asio::awaitable<platform::Result<bool>> admits(const platform::nostr::Event& event) = 0;
};

}  // namespace vesk::nostr::lifecycle
