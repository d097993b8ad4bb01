// Queueing identifiers for the background fetch of missing git objects.
#include <algorithm>

#include "platform/base/log.hpp"
#include "src/purgatory/purgatory.hpp"

namespace vesk::purgatory {

using platform::log::field;

void Purgatory::enqueue_sync(std::string_view identifier, std::chrono::milliseconds delay) {
  const auto due = std::chrono::steady_clock::now() + delay;
  const bool added = sync_queue_->insert_or_update(
      std::string(identifier), [&] { return SyncQueueEntry{due, 0, false}; },
      [&](SyncQueueEntry& e) {
        // A running pass keeps its flag; it sees the reset when it ends.
        e.attempts = 0;
        e.next_attempt = std::min(e.next_attempt, due);
      });
  if (added)
    VESK_LOG_DEBUG(kLogTarget, "Added new sync queue entry", field("identifier", identifier),
                   field("delay_secs", std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
  else
    VESK_LOG_DEBUG(kLogTarget, "Updated existing sync queue entry", field("identifier", identifier));
}

void Purgatory::enqueue_sync_immediate(std::string_view identifier) { enqueue_sync(identifier, kImmediateFetchDelay); }

}  // namespace vesk::purgatory
